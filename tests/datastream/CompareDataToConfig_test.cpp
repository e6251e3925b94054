/*
 * Tests datastream::CompareDataToConfig, which compares a board's channel report with the loaded
 * channel settings and returns whether they agree, plus the first difference as text. The table
 * test starts each case from one base channel and changes it before the board's echo is built. It
 * then changes the echo and checks both the ok flag and the exact message. The expected texts pin
 * down the order of the checks, the sign flip of bias values on an inverted channel, the statuses
 * allowed besides the commanded one, the tolerance on sweep values and how NaN and Inf print. A
 * second test pins the rounding of the expected trigger voltage.
 */
#include "datastream/CompareDataToConfig.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using shared::LoadedChannelUnit;
using types::UDPChannelUnitRcv;

// What a board that runs exactly with the settings of `c` reports.
UDPChannelUnitRcv Echo(const LoadedChannelUnit& c) {
  // Sequence, Counts and MonitorV get arbitrary values after the echo; the exact-echo cases still
  // expect no difference, so these fields are outside the comparison.
  UDPChannelUnitRcv r = types::EchoSettings(shared::ToUpdateMessage(c));
  r.Sequence = 1234;
  r.Counts = 99;
  r.MonitorV = 0.123f;
  return r;
}

// Rack 2, unit 5, inverted, with a bias and a sweep range.
LoadedChannelUnit Channel() {
  // On this inverted channel the expected bias and sweep values come out negated, e.g. BiasVStart
  // 0.1 is expected back as -0.100000.
  LoadedChannelUnit c = shared::DefaultChannel(2, 5);
  c.BiasV = 0.5f;
  c.BiasVStart = 0.1f;
  c.BiasVStop = 0.7f;
  c.BiasVStep = 0.1f;
  c.BiasSweepT = 4;
  return c;
}

// Each message names the first failing check, so a case that breaks several fields shows which
// check runs first.
TEST(CompareDataToConfig, Table) {
  struct Case {
    const char* name;
    std::function<void(LoadedChannelUnit&)> config;  // applied before the echo is taken
    std::function<void(UDPChannelUnitRcv&)> report;  // applied to the echo
    // The ok flag must be true exactly when this is empty, so one field drives both expectations.
    std::string message;                             // "" = no difference
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A generic lambda, so one no-op serves both the config and the report slots.
  const auto none = [](auto&) {};
  const std::vector<Case> cases = {
      {"exact echo, inverted", none, none, ""},
      {"exact echo, not inverted", [](auto& c) { c.Inverted = false; }, none, ""},
      {"exact echo, zero bias inverted (-0 sent)", [](auto& c) { c.BiasV = 0.0f; }, none, ""},
      {"commanded 10, reported 0", [](auto& c) { c.CuStatus = 10; }, [](auto& r) { r.Status = 0; },
       "status of channel 2 5 is 0 but should be 10 (or 1, or 2 if CuStatus is 10)"},
      {"commanded 10, reported 2", [](auto& c) { c.CuStatus = 10; }, [](auto& r) { r.Status = 2; }, ""},
      {"commanded 0, reported 2", none, [](auto& r) { r.Status = 2; },
       "status of channel 2 5 is 2 but should be 0 (or 1, or 2 if CuStatus is 10)"},
      {"commanded 3, reported 2", [](auto& c) { c.CuStatus = 3; }, [](auto& r) { r.Status = 2; },
       "status of channel 2 5 is 2 but should be 3 (or 1, or 2 if CuStatus is 10)"},
      {"latch with status 0", none, [](auto& r) { r.Status = 1; }, ""},
      {"latch with status 3", [](auto& c) { c.CuStatus = 3; }, [](auto& r) { r.Status = 1; }, ""},
      {"latch with status 10", [](auto& c) { c.CuStatus = 10; }, [](auto& r) { r.Status = 1; }, ""},
      {"timeout", none, [](auto& r) { r.Status = 100; },
       "status of channel 2 5 is 100 but should be 0 (or 1, or 2 if CuStatus is 10)"},
      {"prescale", none, [](auto& r) { r.Prescale = 8; }, "prescale of channel 2 5 is 8 but should be 16"},
      {"pga gain", none, [](auto& r) { r.PgaGain = 3; }, "pga gain of channel 2 5 is 3 but should be 1"},
      {"trigger", none, [](auto& r) { r.TriggerV = 0.5f; },
       "trigger voltage of channel 2 5 is 0.500000 but should be 0.672500"},
      {"trigger one bit off", none, [](auto& r) { r.TriggerV = std::nextafter(r.TriggerV, 1.0f); },
       "trigger voltage of channel 2 5 is 0.672500 but should be 0.672500"},
      {"trigger NaN", none, [=](auto& r) { r.TriggerV = nan; },
       "trigger voltage of channel 2 5 is NaN but should be 0.672500"},
      {"bias of the wrong polarity", none, [](auto& r) { r.BiasV = 0.5f; },
       "bias voltage of channel 2 5 is 0.500000 but should be -0.500000 (or status should be 1)"},
      {"bias not inverted", [](auto& c) { c.Inverted = false; }, [](auto& r) { r.BiasV = 0.25f; },
       "bias voltage of channel 2 5 is 0.250000 but should be 0.500000 (or status should be 1)"},
      {"bias differs while latched", none, [](auto& r) { r.Status = 1, r.BiasV = 0.0f; }, ""},
      {"bias differs during a sweep", [](auto& c) { c.CuStatus = 10; }, [](auto& r) { r.Status = 2, r.BiasV = -0.3f; },
       ""},
      {"bias Inf at status 0", none, [](auto& r) { r.BiasV = -std::numeric_limits<float>::infinity(); },
       "bias voltage of channel 2 5 is -Inf but should be -0.500000 (or status should be 1)"},
      {"latch V keeps its sign", none, [](auto& r) { r.LatchV = -0.05f; },
       "latch V of channel 2 5 is -0.050000 but should be 0.050000"},
      {"latch F Low", none, [](auto& r) { r.LatchFLow = 1.0f; },
       "latch F Low of channel 2 5 is 1.000000 but should be 0.000000"},
      {"latch F High", none, [](auto& r) { r.LatchFHigh = 1e9f; },
       "latch F High of channel 2 5 is 1000000000.000000 but should be 10000000000.000000"},
      {"unlatch T", none, [](auto& r) { r.UnlatchT = 7; }, "unlatch T of channel 2 5 is 7 but should be 100"},
      {"sweep start within tolerance", none, [](auto& r) { r.BiasVStart += 0.0000005f; }, ""},
      {"sweep start", none, [](auto& r) { r.BiasVStart = 0.1f; },
       "bias V Start of channel 2 5 is 0.100000 but should be -0.100000"},
      {"sweep stop", none, [](auto& r) { r.BiasVStop = -0.6f; },
       "bias V Stop of channel 2 5 is -0.600000 but should be -0.700000"},
      {"sweep step within tolerance", none, [](auto& r) { r.BiasVStep -= 0.0000005f; }, ""},
      {"sweep step off by 0.00001", none, [](auto& r) { r.BiasVStep -= 0.00001f; },
       "bias V Step of channel 2 5 is -0.100010 but should be -0.100000"},
      {"sweep step NaN", none, [=](auto& r) { r.BiasVStep = nan; },
       "bias V Step of channel 2 5 is NaN but should be -0.100000"},
      {"sweep T", none, [](auto& r) { r.BiasSweepT = 5; }, "bias sweep T of channel 2 5 is 5 but should be 4"},
      {"first failing check wins", none, [](auto& r) { r.BiasSweepT = 5, r.Prescale = 1, r.LatchV = 0; },
       "prescale of channel 2 5 is 1 but should be 16"},
      {"ids of the record are printed", none, [](auto& r) { r.McuId = 9, r.CuId = 12, r.UnlatchT = 1; },
       "unlatch T of channel 9 12 is 1 but should be 100"},
  };
  // Every case gets a fresh Channel(), so no change leaks from one case into the next.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LoadedChannelUnit c = Channel();
    // The config change comes before Echo so that the expected settings and the echo agree; only
    // the report change makes them differ.
    tc.config(c);
    UDPChannelUnitRcv r = Echo(c);
    tc.report(r);
    // The result is a pair of the ok flag and the message.
    const auto [ok, message] = datastream::CompareDataToConfig(c, r);
    EXPECT_EQ(ok, tc.message.empty());
    EXPECT_EQ(message, tc.message);
  }
}

// The trigger level the board applies is gain × level + offset, product
// first, rounded to 32 bits at each step; a fused multiply-add would differ
// in the last bit for some settings. Scan settings so that such a case is met.
TEST(CompareDataToConfig, TriggerIsProductThenSumIn32Bits) {
  LoadedChannelUnit c = Channel();
  int fusedDiffers = 0;
  for (int i = 1; i < 2000; ++i) {
    // i runs from 1 to 1999, so the trigger level spans 0.001 to 1.999 V, and the gain cycles
    // through seven values from 0.325 to 0.3256.
    c.TriggerV = 0.001f * static_cast<float>(i);
    c.TriggerGain = 0.325f + 0.0001f * static_cast<float>(i % 7);
    // volatile forces the product to be rounded to a 32-bit float and stored before the sum, so
    // the compiler cannot fuse it with the addition into an fma.
    volatile float product = c.TriggerGain * c.TriggerV;
    const float expected = product + c.TriggerOffset;
    UDPChannelUnitRcv r = Echo(c);
    r.TriggerV = expected;
    // Streaming i names the failing setting; ASSERT stops at the first failure instead of flooding
    // the log.
    ASSERT_TRUE(datastream::CompareDataToConfig(c, r).first) << i;
    // Counts the settings where a fused multiply-add rounds differently from product then sum;
    // only these settings tell the two methods apart.
    if (std::fma(c.TriggerGain, c.TriggerV, c.TriggerOffset) != expected) ++fusedDiffers;
  }
  // Without at least one such setting, the scan would pass for a comparison that used fma as well,
  // and the test would prove nothing.
  EXPECT_GT(fusedDiffers, 0);
}

}  // namespace
