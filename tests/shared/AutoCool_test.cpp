/*
 * Tests AutoCool, which keeps cooldown settings as typed values and spans and writes them back as
 * a dto form. Minutes are stored as nanosecond spans truncated toward zero and written rounded to
 * two decimals. Hours are written unrounded. Spans beyond the nanosecond range clamp to its
 * limits. ParseConfig changes only the members present in the form. Snapshot returns the stored
 * values, and GetConfig returns the form to write.
 */
#include "shared/AutoCool.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "helpers/Json.hpp"

using namespace std::chrono_literals;

namespace {

// Encodes a form, with optional indentation. The indented text is what the save-and-load test
// reloads.
std::string Json(const dto::AutoCool& v, bool indent = false) { return helpers::json::Encode(v, indent).Value(); }

// Decodes text into a form, failing the test on a decode error but still returning what was
// filled.
dto::AutoCool Form(std::string_view text) {
  dto::AutoCool a;
  helpers::Error e = helpers::json::DecodeText(text, a);
  EXPECT_FALSE(e) << e.Text();
  return a;
}

// The written form of a fresh AutoCool, member order included. Tests that change one member edit
// this text and compare.
constexpr const char* kFresh =
    R"({"temperatureOverride":true,"temperatureOverrideTimeHours":5,"baseTemperature":4,)"
    R"("backingPumpDelayMinutes":2,"turboDelayMinutes":5,"delayBallastValveMinutes":18,"timeToReachVacuumMinutes":25,)"
    R"("targetPumpRps":1450,"pressureOverride":true,"pressureOverrideTimeMinutes":25,"targetPressure":0.001,)"
    R"("compressorType":"F20","mainType":"Tolva","compressorIp":"","mainIp":""})";

}  // namespace

TEST(AutoCool, FreshFormPointsAtNoDevice) {
  shared::AutoCool a;
  EXPECT_EQ(Json(a.GetConfig()), kFresh);
  const shared::AutoCoolValues v = a.Snapshot();
  EXPECT_EQ(v.CompressorIp, "");
  EXPECT_EQ(v.MainIp, "");
  // Both ports default to 80 while both addresses are empty.
  EXPECT_EQ(v.CompressorPort, 80);
  EXPECT_EQ(v.MainPort, 80);
  EXPECT_EQ(v.TemperatureOverrideTime, 5h);
  EXPECT_EQ(v.BallastValveDelay, 18min);
}

TEST(AutoCool, MinutesAreAppliedTruncatedAndWrittenToTwoDecimals) {
  struct Case {
    double minutes;
    std::chrono::nanoseconds stored;
    double written;
  };
  // For example, 1.234 min is 74.04 s, stored as 74040 ms and written as 1.23. Likewise, 0.125 min
  // is 7.5 s and is written as 0.13.
  const Case cases[] = {
      {0.5, 30s, 0.5},          {-1, -60s, -1},        {0, 0ns, 0},
      {1.234, 74040ms, 1.23},   {0.125, 7500ms, 0.13},                   // a half hundredth rounds away from zero ...
      {-0.125, -7500ms, -0.13},                                          // ... on both sides
      {1.0 / 3, 20s, 0.33},     {2.0 / 3, 40s, 0.67},  {1e-12, 0ns, 0},  // below a nanosecond: truncated toward zero
  };
  for (const Case& c : cases) {
    shared::AutoCool a;
    dto::AutoCool in;
    in.TurboDelayMinutes = c.minutes;
    a.ParseConfig(in);
    EXPECT_EQ(a.Snapshot().TurboDelay, c.stored) << c.minutes;
    EXPECT_EQ(a.GetConfig().TurboDelayMinutes, c.written) << c.minutes;
  }
}

// Minutes reload as their written two-decimal value, so 1.234 min comes back as 1.23 min, which is
// 73.8 s. Hours keep their full written precision.
TEST(AutoCool, SaveAndLoadKeepsHundredthsOfAMinuteOnly) {
  shared::AutoCool a;
  a.ParseConfig(Form(R"({"backingPumpDelayMinutes":1.234,"temperatureOverrideTimeHours":1.2345678901})"));
  const std::string saved = Json(a.GetConfig(), true);
  shared::AutoCool next;
  next.ParseConfig(Form(saved));
  EXPECT_EQ(next.Snapshot().BackingPumpDelay, 73800ms);  // 1.23 min
  // Hours are written unrounded and come back to within a nanosecond.
  const auto drift = next.Snapshot().TemperatureOverrideTime - a.Snapshot().TemperatureOverrideTime;
  EXPECT_LE(std::chrono::abs(drift), 1ns);
}

// DurationToHours and HoursToDuration round-trip to within a nanosecond, for large and negative
// spans alike. Whole and half hours convert exactly.
TEST(AutoCool, HoursAreUnrounded) {
  for (const auto d : {std::chrono::nanoseconds(5h), std::chrono::nanoseconds(1h) + 1ns,
                       std::chrono::nanoseconds(100000h) + 1ns, -std::chrono::nanoseconds(90min) - 7ns}) {
    const double hours = shared::DurationToHours(d);
    EXPECT_LE(std::chrono::abs(shared::HoursToDuration(hours) - d), 1ns) << d.count();
  }
  EXPECT_EQ(shared::DurationToHours(5h), 5);
  EXPECT_EQ(shared::DurationToHours(90min), 1.5);
  EXPECT_EQ(shared::HoursToDuration(1.5), 90min);
}

// Spans too large for a nanosecond count saturate at its max or min instead of overflowing. For
// example, 1e20 hours is far past that range.
TEST(AutoCool, OutOfRangeSpansAreClampedNotUndefined) {
  shared::AutoCool a;
  a.ParseConfig(Form(
      R"({"timeToReachVacuumMinutes":1e300,"pressureOverrideTimeMinutes":-1e300,"temperatureOverrideTimeHours":1e20})"));
  const shared::AutoCoolValues v = a.Snapshot();
  EXPECT_EQ(v.TimeToReachVacuum, std::chrono::nanoseconds::max());
  EXPECT_EQ(v.PressureOverrideTime, std::chrono::nanoseconds::min());
  EXPECT_EQ(v.TemperatureOverrideTime, std::chrono::nanoseconds::max());
  // The form can still be written.
  EXPECT_TRUE(helpers::json::Encode(a.GetConfig()).Ok());
}

TEST(AutoCool, OnlyTheMembersGivenChange) {
  shared::AutoCool a;
  a.ParseConfig(Form(R"({"targetPressure":0.0005})"));
  std::string want = kFresh;
  // Only the targetPressure text changes: 0.001 becomes 0.0005 in place, and every other member
  // stays fresh.
  want.replace(want.find("0.001"), 5, "0.0005");
  EXPECT_EQ(Json(a.GetConfig()), want);

  // Kinds and addresses are stored as given; the cooldown manager judges them.
  a.ParseConfig(Form(
      R"({"compressorType":"f20","mainType":"Edwards","compressorIp":"","mainIp":"192.168.1.7","baseTemperature":-2})"));
  const shared::AutoCoolValues v = a.Snapshot();
  EXPECT_EQ(v.CompressorType, "f20");
  EXPECT_EQ(v.MainType, "Edwards");
  EXPECT_EQ(v.MainIp, "192.168.1.7");
  // A negative base temperature is kept as given.
  EXPECT_EQ(v.BaseTemperature, -2);
  EXPECT_EQ(v.TargetPressure, 0.0005);
}
