/*
 * Tests the simulated channel unit: settings records go in as bytes through updateFromBuffer, and
 * each tick runs SimulateData and then packData. Outside a sweep the count reading comes from the
 * channel's sigmoid table at floor(|bias| / 10 × 2500), with noise added, and only when the
 * trigger voltage reaches 0.64 V. Status 10 plays a delayed IV sweep, reported as status 2, after
 * which the saved bias returns. Status 3 ends a sweep early. Settings are echoed back bit for bit,
 * while the ids stay the channel's own.
 */
#include "simulation/ChannelUnit.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "shared/ChannelUnitUpdate.hpp"

namespace {

using simulation::ChannelUnit;
using simulation::ChannelUnitMessage;

// A settings record that switches counting on (trigger at the threshold) at
// the given bias, everything else idle.
shared::ChannelUnitUpdate Settings(float bias, std::uint8_t status = 0) {
  // Ids 1 and 3 match the fixture channel; other fields keep their defaults.
  shared::ChannelUnitUpdate u;
  u.McuId = 1;
  u.CuId = 3;
  u.Status = status;
  u.TriggerV = 0.64f;
  u.BiasV = bias;
  return u;
}

void Apply(ChannelUnit& ch, const shared::ChannelUnitUpdate& u) {
  // Goes through the same byte path as a received message, so the encoding is tested as well.
  const auto bytes = u.ToBytes();
  ch.updateFromBuffer(bytes);
}

ChannelUnitMessage Tick(ChannelUnit& ch) {
  // Each tick simulates first and then packs, so the message shows the reading of that tick.
  ch.SimulateData();
  return ch.packData(0);
}

// The entry a bias reads: floor(|bias| / 10 × 2500).
std::size_t Entry(float bias) {
  // The calculation runs in double: 1.0 V gives floor(0.1 × 2500) = 250, and -1.2 V gives entry
  // 300, the same as +1.2 V.
  return static_cast<std::size_t>(std::floor(std::fabs(static_cast<double>(bias)) / 10.0 * 2500.0));
}

class SimChannel : public ::testing::Test {
 protected:
  // A seeded generator makes each fixture channel's random base, switching voltage, noise and
  // counter repeat on every run.
  simulation::Random rng{2024};
  ChannelUnit ch{1, 3, rng};

  // A count reading lies between the table entry and the entry plus its noise.
  void ExpectReading(std::uint32_t counts, std::size_t entry) {
    // The noise only adds counts, so a reading lies between the truncated table entry and the
    // entry scaled by 1 + the noise factor.
    const double t = ch.Sigmoid()[entry];
    EXPECT_GE(counts, static_cast<std::uint32_t>(t));
    EXPECT_LE(counts, static_cast<std::uint32_t>(t * (1 + ch.NoiseFactor())));
  }
};

// Over 200 channels from one generator, the counts base is in [1000, 1199], the switching voltage
// in [1.4, 2.1), the noise factor in [0.01, 0.03) and the counter starts in [1, 999].
TEST(SimChannelParams, RandomParametersInTheirRanges) {
  simulation::Random rng(99);
  for (int i = 0; i < 200; ++i) {
    ChannelUnit ch(1, 1, rng);
    EXPECT_GE(ch.CountsBase(), 1000);
    EXPECT_LE(ch.CountsBase(), 1199);
    EXPECT_GE(ch.SwitchingVoltage(), 1.4f);
    EXPECT_LT(ch.SwitchingVoltage(), 2.1f);
    EXPECT_GE(ch.NoiseFactor(), 0.01);
    EXPECT_LT(ch.NoiseFactor(), 0.03);
    EXPECT_GE(ch.Counter().load(), 1u);
    EXPECT_LE(ch.Counter().load(), 999u);
  }
}

TEST_F(SimChannel, NewChannelReportsNothingUntilConfigured) {
  const auto m = Tick(ch);
  EXPECT_EQ(m.McuId, 1);
  EXPECT_EQ(m.CuId, 3);
  EXPECT_EQ(m.Counts, 0u);
  EXPECT_EQ(m.TriggerV, 0.0f);
  EXPECT_EQ(m.Status, 0);
}

// 0.6399 V counts nothing, while exactly 0.64 V counts, so the threshold is inclusive.
TEST_F(SimChannel, TriggerThreshold) {
  auto u = Settings(1.0f);
  u.TriggerV = 0.6399f;
  Apply(ch, u);
  EXPECT_EQ(Tick(ch).Counts, 0u);
  u.TriggerV = 0.64f;
  Apply(ch, u);
  const auto m = Tick(ch);
  EXPECT_GT(m.Counts, 0u);
  ExpectReading(m.Counts, Entry(1.0f));
}

TEST_F(SimChannel, ReadingsByBias) {
  struct Case {
    const char* name;
    float bias;
    bool zero;
    std::size_t entry;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A zero bias, biases at or above the switching voltage, 10 V and beyond, and NaN or infinite
  // biases all give zero counts, while a negative bias reads the entry of its magnitude.
  const Case cases[] = {
      {"no bias", 0.0f, true, 0},
      {"+1.2 V", 1.2f, false, Entry(1.2f)},
      {"-1.2 V reads the same entry", -1.2f, false, Entry(1.2f)},
      {"above the switching voltage", ch.SwitchingVoltage() + 0.01f, true, 0},
      {"10 V", 10.0f, true, 0},
      {"-25 V", -25.0f, true, 0},
      {"NaN", nan, true, 0},
      {"+Inf", inf, true, 0},
      {"-Inf", -inf, true, 0},
  };
  for (const auto& c : cases) {
    Apply(ch, Settings(c.bias));
    const auto m = Tick(ch);
    if (c.zero) {
      EXPECT_EQ(m.Counts, 0u) << c.name;
    } else {
      ExpectReading(m.Counts, c.entry);
    }
  }
}

TEST_F(SimChannel, NaNTriggerCountsNothing) {
  auto u = Settings(1.0f);
  u.TriggerV = std::numeric_limits<float>::quiet_NaN();
  Apply(ch, u);
  EXPECT_EQ(Tick(ch).Counts, 0u);
}

// Status 200 is outside every command these tests use and is echoed unchanged, like NaN payloads,
// negative zero and denormals in the float fields.
TEST_F(SimChannel, SettingsEchoedBitForBit) {
  shared::ChannelUnitUpdate u;
  u.McuId = 9;  // not used: the record keeps the channel's own ids
  u.CuId = 3;
  u.Status = 200;  // held as it is: no reading, no change
  u.Prescale = 16;
  u.PgaGain = 1;
  u.TriggerV = 0.6725f;
  u.BiasV = -0.9786f;
  u.LatchV = std::bit_cast<float>(0x7fc01234u);  // a NaN with a payload
  u.LatchFLow = -0.0f;
  u.LatchFHigh = 1e10f;
  u.UnlatchT = 100;
  u.BiasVStart = 1e-45f;  // denormal
  u.BiasVStop = -1.0f;
  u.BiasVStep = -0.1f;
  u.BiasSweepT = 0xffffffffu;
  Apply(ch, u);
  const auto m = Tick(ch);
  EXPECT_EQ(m.McuId, 1);
  EXPECT_EQ(m.CuId, 3);
  EXPECT_EQ(m.Status, 200);
  EXPECT_EQ(m.Prescale, 16);
  EXPECT_EQ(m.PgaGain, 1);
  const auto bits = [](float f) { return std::bit_cast<std::uint32_t>(f); };
  EXPECT_EQ(bits(m.TriggerV), bits(u.TriggerV));
  EXPECT_EQ(bits(m.BiasV), bits(u.BiasV));
  EXPECT_EQ(bits(m.LatchV), bits(u.LatchV));
  EXPECT_EQ(bits(m.LatchFLow), bits(u.LatchFLow));
  EXPECT_EQ(bits(m.LatchFHigh), bits(u.LatchFHigh));
  EXPECT_EQ(m.UnlatchT, u.UnlatchT);
  EXPECT_EQ(bits(m.BiasVStart), bits(u.BiasVStart));
  EXPECT_EQ(bits(m.BiasVStop), bits(u.BiasVStop));
  EXPECT_EQ(bits(m.BiasVStep), bits(u.BiasVStep));
  EXPECT_EQ(m.BiasSweepT, u.BiasSweepT);
}

TEST_F(SimChannel, WrongSizeChangesNothing) {
  Apply(ch, Settings(1.0f));
  const auto before = ch.packData(0);
  const auto rec = Settings(2.0f, 3).ToBytes();
  // A record of 0, 2 or 47 bytes is refused with a message on stdout, and the packed state stays
  // equal to what it was before.
  for (const std::size_t len : {std::size_t{0}, std::size_t{2}, std::size_t{47}}) {
    testing::internal::CaptureStdout();
    ch.updateFromBuffer(std::span<const std::uint8_t>(rec.data(), len));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Received wrong message size\n") << len;
    EXPECT_EQ(ch.packData(0), before) << len;
  }
}

// Start 0, stop 1, step 0.5 and 2 ticks per step give 3 steps × 2 = 6 points. Their counts are
// exact table entries with no noise, and the seventh tick returns to status 0 at the saved 0.3 V.
TEST_F(SimChannel, DelayedIvPlaysTheSweepThenRestoresTheBias) {
  auto u = Settings(0.3f, 10);
  u.BiasVStart = 0.0f;
  u.BiasVStop = 1.0f;
  u.BiasVStep = 0.5f;
  u.BiasSweepT = 2;
  Apply(ch, u);
  const float want[] = {0.0f, 0.0f, 0.5f, 0.5f, 1.0f, 1.0f};
  for (const float v : want) {
    const auto m = Tick(ch);
    EXPECT_EQ(m.Status, 2);
    EXPECT_EQ(m.BiasV, v);
    EXPECT_EQ(m.Counts, static_cast<std::uint32_t>(ch.Sigmoid()[Entry(v)]));
    EXPECT_EQ(m.MonitorV, 0.0f);  // below the switching voltage
  }
  const auto after = Tick(ch);
  EXPECT_EQ(after.Status, 0);
  EXPECT_EQ(after.BiasV, 0.3f);
  ExpectReading(after.Counts, Entry(0.3f));
}

TEST_F(SimChannel, SweepAboveSwitchingShowsTheLatchLevel) {
  auto u = Settings(0.0f, 10);
  u.BiasVStart = 2.5f;
  u.BiasVStop = 3.0f;
  u.BiasVStep = 0.5f;
  u.BiasSweepT = 1;
  Apply(ch, u);
  const auto m = Tick(ch);
  EXPECT_EQ(m.MonitorV, 1.2f);
  EXPECT_EQ(m.Counts, 0u);
  // The monitor keeps its last value after the sweep.
  Tick(ch);
  EXPECT_EQ(Tick(ch).MonitorV, 1.2f);
}

// With 0 ticks per step the sweep has no points, so the first tick ends it and restores 0.7 V.
TEST_F(SimChannel, SweepWithoutTicksEndsOnTheFirstTick) {
  auto u = Settings(0.7f, 10);
  u.BiasVStart = 0.0f;
  u.BiasVStop = 1.0f;
  u.BiasVStep = 0.1f;
  u.BiasSweepT = 0;
  Apply(ch, u);
  const auto m = Tick(ch);
  EXPECT_EQ(m.Status, 0);
  EXPECT_EQ(m.BiasV, 0.7f);
}

// Status 3 aborts on the next tick and restores the bias saved at the sweep's start, not the 0.9 V
// of the record.
TEST_F(SimChannel, EndIvAbortsAndRestores) {
  auto u = Settings(0.3f, 10);
  u.BiasVStart = 0.0f;
  u.BiasVStop = 1.0f;
  u.BiasVStep = 0.1f;
  u.BiasSweepT = 1;
  Apply(ch, u);
  Tick(ch);
  EXPECT_EQ(Tick(ch).BiasV, 0.1f);
  u.Status = 3;
  u.BiasV = 0.9f;  // what the record says; the saved bias wins
  Apply(ch, u);
  const auto m = Tick(ch);
  EXPECT_EQ(m.Status, 0);
  EXPECT_EQ(m.BiasV, 0.3f);
}

// With no sweep ever started there is no saved bias, so status 3 sets the bias to 0.
TEST_F(SimChannel, EndIvWithoutSweepRestoresZero) {
  auto u = Settings(0.8f, 3);
  Apply(ch, u);
  const auto m = Tick(ch);
  EXPECT_EQ(m.Status, 0);
  EXPECT_EQ(m.BiasV, 0.0f);
}

// Status 0 drops the running sweep, and a later status 10 starts again from BiasVStart.
TEST_F(SimChannel, NormalStatusMidSweepStartsAFreshSweepNextTime) {
  auto u = Settings(0.3f, 10);
  u.BiasVStart = 0.0f;
  u.BiasVStop = 1.0f;
  u.BiasVStep = 0.1f;
  u.BiasSweepT = 1;
  Apply(ch, u);
  Tick(ch);
  Tick(ch);
  Apply(ch, Settings(0.3f, 0));
  EXPECT_EQ(Tick(ch).Status, 0);
  Apply(ch, u);
  EXPECT_EQ(Tick(ch).BiasV, 0.0f);  // from the start again, not where it stopped
}

TEST_F(SimChannel, HostileSweepsNeverFail) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    float start, stop, step;
    std::uint32_t ticks;
  };
  // Invalid steps, reversed or NaN ranges, and a step of 1e-30 with the longest hold. Each must
  // leave the status at 0 or 2, keep counts below 3000 over 50 ticks, and let status 3 restore 0.4
  // V.
  const Case cases[] = {
      {"zero step", 0.0f, 1.0f, 0.0f, 1},
      {"negative step", 0.0f, 1.0f, -0.1f, 1},
      {"start above stop", 2.0f, 1.0f, 0.1f, 1},
      {"negative start", -1.0f, 1.0f, 0.25f, 1},
      {"NaN step", 0.0f, 1.0f, nan, 1},
      {"NaN start", nan, 1.0f, 0.1f, 1},
      {"tiny step", 0.0f, 1.0f, 1e-30f, 0xffffffffu},
  };
  for (const auto& c : cases) {
    auto u = Settings(0.4f, 10);
    u.BiasVStart = c.start;
    u.BiasVStop = c.stop;
    u.BiasVStep = c.step;
    u.BiasSweepT = c.ticks;
    Apply(ch, u);
    for (int i = 0; i < 50; ++i) {
      const auto m = Tick(ch);
      EXPECT_TRUE(m.Status == 0 || m.Status == 2) << c.name;
      EXPECT_LT(m.Counts, 3000u) << c.name;
    }
    Apply(ch, Settings(0.4f, 3));
    EXPECT_EQ(Tick(ch).BiasV, 0.4f) << c.name;
  }
}

}  // namespace
