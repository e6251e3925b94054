// The CU datagram decoder and the per-record steps after it, in the order
// the CU link runs them: error code, sweep state, firmware, comparison with
// the settings, integration, IV collection. The input is a few bytes of
// channel settings followed by 60-byte records.
// Oracles: a record decodes and encodes to the same 60 bytes; every emitted
// window carries the channel's rank; every emitted IV point is finite and
// fits its stream frame.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzSupport.hpp"
#include "datastream/CompareDataToConfig.hpp"
#include "datastream/Frames.hpp"
#include "datastream/Worker.hpp"
#include "helpers/Chan.hpp"
#include "helpers/Outbox.hpp"
#include "shared/ChannelUnit.hpp"
#include "types/UDPChannelUnitRcv.hpp"

using fuzzsupport::Require;
using types::UDPChannelUnitRcv;

namespace {

constexpr std::size_t kHeader = 12;

float FloatAt(const std::uint8_t* p) {
  float f;
  std::memcpy(&f, p, sizeof f);
  return f;
}

void CheckPoint(const helpers::IVData& p, std::uint32_t rank) {
  Require(p.Rank == rank, "IV point of another channel");
  Require(std::isfinite(p.MonitorV) && std::isfinite(p.BiasI) && std::isfinite(p.BiasIStart) &&
              std::isfinite(p.BiasIStop) && std::isfinite(p.BiasIStep),
          "IV point with a non-finite value");
  const std::string frame = datastream::IvFrame::Encode({&p, 1});
  Require(frame.size() == datastream::IvFrame::HeaderSize + datastream::IvFrame::ItemSize, "IV frame size");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Quiet();
  if (size < kHeader) return 0;

  // The channel: its ids, inversion, resistors and the integration size.
  shared::LoadedChannelUnit cfg = shared::DefaultChannel(data[0], data[1]);
  cfg.Inverted = (data[2] & 1) != 0;
  cfg.ResistorParallel = (data[2] & 2) ? 0.0f : static_cast<float>(data[3]) * 1e-3f;
  cfg.ResistorSeries = static_cast<float>(data[4]) * 10.0f;
  const std::uint32_t intSize = static_cast<std::uint32_t>(data[5]) | (static_cast<std::uint32_t>(data[6]) << 8);
  if (data[7] & 1) cfg.BiasVStep = FloatAt(data + 8);  // any bits, NaN included
  auto channel = std::make_shared<shared::ChannelUnit>(cfg);
  datastream::WorkerData w(channel);
  helpers::Outbox<helpers::IntegratedData> counts(2);
  helpers::Chan<helpers::IVData> iv(2);

  for (std::size_t off = kHeader; off + UDPChannelUnitRcv::Size <= size; off += UDPChannelUnitRcv::Size) {
    const std::uint8_t* p = data + off;
    const UDPChannelUnitRcv r = UDPChannelUnitRcv::Decode(p);
    std::uint8_t back[UDPChannelUnitRcv::Size];
    r.Encode(back);
    Require(std::memcmp(back, p, sizeof back) == 0, "CU record does not encode to its own bytes");

    const shared::LoadedChannelUnit snap = channel->Load();
    w.HandleErrors(r.Error);
    auto& st = w.GetStates();
    const bool ivRunning = st.IvRunning.load();
    if (!ivRunning && snap.CuStatus == types::custatus::EndIv) {
      channel->SetStatus(types::custatus::Normal);
    } else if (ivRunning && r.Status != types::custatus::Iv) {
      w.ProcessIV(r, iv, true, true);
      st.ID.fetch_add(1);
      st.IvRunning.store(false);
      channel->SetStatus(types::custatus::Normal);
    }
    if (snap.Major != r.Major || snap.Minor != r.Minor) w.HandleFirmwareVersion(r);
    (void)datastream::CompareDataToConfig(snap, r);
    w.IntegrateData(r, intSize, counts);
    if (r.Status == types::custatus::Iv) w.ProcessIV(r, iv, st.IvRunning.load(), false);

    while (auto item = counts.TryRecv()) Require(item->Rank == w.Rank, "window of another channel");
    while (auto point = iv.TryRecv()) CheckPoint(*point, w.Rank);
  }
  return 0;
}
