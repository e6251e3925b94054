// Random board records through a worker and the settings comparison: NaN and
// infinite voltages, huge counts, random statuses and sequences, random
// integration sizes including 0. Nothing may crash or trip the sanitizers,
// and no emitted IV point may carry a non-finite value.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>

#include "datastream/CompareDataToConfig.hpp"
#include "datastream/Worker.hpp"
#include "helpers/Log.hpp"

namespace {

struct NullSink : helpers::LogSink {
  void WriteLine(std::string_view) override {}
};

float SpecialFloat(std::mt19937& rng) {
  static const std::array<float, 10> values = {std::numeric_limits<float>::quiet_NaN(),
                                               std::numeric_limits<float>::infinity(),
                                               -std::numeric_limits<float>::infinity(),
                                               std::numeric_limits<float>::max(),
                                               -std::numeric_limits<float>::max(),
                                               std::numeric_limits<float>::denorm_min(),
                                               -0.0f,
                                               0.0f,
                                               0.1f,
                                               -0.1f};
  return values[rng() % values.size()];
}

TEST(WorkerFuzz, RandomRecordsNeverCrash) {
  helpers::SetLogSink(std::make_shared<NullSink>());
  std::mt19937 rng(20240611);
  std::size_t frames = 0, points = 0;
  for (int round = 0; round < 20; ++round) {
    shared::LoadedChannelUnit f =
        shared::DefaultChannel(static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()));
    f.Inverted = (rng() & 1) != 0;
    f.ResistorParallel = (rng() & 1) ? 0.0f : 1e-30f;  // an extreme but allowed divisor
    f.ResistorSeries = static_cast<float>(rng() % 1000);
    datastream::WorkerData w(std::make_shared<shared::ChannelUnit>(f));
    helpers::Outbox<helpers::IntegratedData> counts(4);
    helpers::Chan<helpers::IVData> iv(4);
    for (int i = 0; i < 5000; ++i) {
      std::array<std::uint8_t, types::UDPChannelUnitRcv::Size> bytes{};
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
      types::UDPChannelUnitRcv r = types::UDPChannelUnitRcv::Decode(bytes.data());
      if (rng() % 3 == 0) r.Status = static_cast<std::uint8_t>(rng() % 4);
      if (rng() % 4 == 0) r.MonitorV = SpecialFloat(rng);
      if (rng() % 4 == 0) r.BiasV = SpecialFloat(rng);
      if (rng() % 4 == 0) r.BiasVStep = SpecialFloat(rng);
      if (rng() % 2 == 0) r.Sequence = static_cast<std::uint32_t>(i) + (rng() % 5);
      if (rng() % 2 == 0) r.Counts = 0xFFFFFFFFu - (rng() % 3);
      const std::uint32_t size = rng() % 8 == 0 ? 0u : (rng() % 2 ? 1u + rng() % 200 : rng());

      const auto [ok, message] = datastream::CompareDataToConfig(f, r);
      EXPECT_EQ(ok, message.empty());
      w.HandleErrors(r.Error);
      w.HandleFirmwareVersion(r);
      auto& st = w.GetStates();
      if (st.IvRunning && r.Status != 2) {
        w.ProcessIV(r, iv, true, rng() % 2 == 0);
        ++st.ID;
        st.IvRunning = false;
      }
      w.IntegrateData(r, size, counts);
      if (r.Status == 2) w.ProcessIV(r, iv, st.IvRunning, false);
      if (rng() % 100 == 0) w.FullReset(static_cast<std::uint32_t>(rng()));
      while (counts.TryRecv()) ++frames;
      while (auto p = iv.TryRecv()) {
        ++points;
        ASSERT_TRUE(std::isfinite(p->MonitorV) && std::isfinite(p->BiasI) && std::isfinite(p->BiasIStart) &&
                    std::isfinite(p->BiasIStop) && std::isfinite(p->BiasIStep));
      }
    }
  }
  helpers::SetLogSink(nullptr);
  // The records must reach the integration and the sweep, not only the
  // decoder (the seed is fixed: about 15700 count items and 5900 IV points).
  EXPECT_GT(frames, 5000u);
  EXPECT_GT(points, 2000u);
}

}  // namespace
