#include "types/TimeStamp.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>

#include "support/LogCapture.hpp"

namespace {

TEST(TimeStamp, ResetStoresTheWallClockAndLogsAWarnLineFirst) {
  testsupport::LogCapture log;
  std::int64_t now = 1700000000123;
  types::TimeStamp ts([&now] { return now; });
  EXPECT_EQ(ts.Get(), 0);

  ts.Reset();
  EXPECT_EQ(ts.Get(), 1700000000123);

  // Two resets in the same millisecond: same value, two lines.
  ts.Reset();
  EXPECT_EQ(ts.Get(), 1700000000123);

  now = 1700000000999;
  ts.Set(1600000000000);  // an epoch given by the caller, not the clock
  EXPECT_EQ(ts.Get(), 1600000000000);

  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::regex want(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} WARN Setting new time stamp at (\d+)\n)");
  const char* values[] = {"1700000000123", "1700000000123", "1600000000000"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, want)) << lines[i];
    EXPECT_EQ(m[1], values[i]);
  }
}

TEST(TimeStamp, DefaultClockIsUnixMilliseconds) {
  testsupport::LogCapture log;
  types::TimeStamp ts;
  ts.Reset();
  // Some time after 2020-01-01 and before 2100-01-01, in milliseconds.
  EXPECT_GT(ts.Get(), 1577836800000);
  EXPECT_LT(ts.Get(), 4102444800000);
}

}  // namespace
