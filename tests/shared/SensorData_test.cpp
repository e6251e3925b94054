/*
 * Tests for the sensor sample history. An empty history reads as zero and encodes as nulls. A ring
 * keeps the newest samples in order, bounded by a per-object capacity or by the process-wide
 * maximum. Add converts a voltage to a temperature through the calibration and stores nothing when
 * conversion fails or a value is not finite. A fixture installs a capturing log sink so the
 * warnings for dropped samples can be counted.
 */
#include "shared/SensorData.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "helpers/Json.hpp"
#include "helpers/Log.hpp"

namespace {

using shared::SensorData;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Log sink that stores each line under a mutex, so lines written from other threads are not lost.
class CaptureSink : public helpers::LogSink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class SensorDataTest : public ::testing::Test {
 protected:
  void SetUp() override { helpers::SetLogSink(sink); }
  void TearDown() override { helpers::SetLogSink(nullptr); }
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
};

TEST_F(SensorDataTest, EmptyHistory) {
  SensorData s;
  const auto last = s.GetLast();
  EXPECT_EQ(last.Time, 0);
  EXPECT_EQ(last.Voltage, 0);
  EXPECT_EQ(last.Temperature, 0);
  // With no samples, the three lists encode as null rather than as empty arrays.
  EXPECT_EQ(*helpers::json::Encode(s.GetRequest()), R"({"time":null,"voltage":null,"temperature":null})");
}

TEST_F(SensorDataTest, RingKeepsNewestInOrder) {
  // Capacity 3: after seven samples only times 5, 6 and 7 remain, oldest first.
  SensorData s(3);
  for (int i = 1; i <= 2; ++i) s.AddRaw(i, 0.1 * i, 10 * i);
  EXPECT_EQ(s.GetRequest().Time, (std::vector<double>{1, 2}));
  for (int i = 3; i <= 7; ++i) s.AddRaw(i, 0.1 * i, 10 * i);
  const auto r = s.GetRequest();
  EXPECT_EQ(r.Time, (std::vector<double>{5, 6, 7}));
  EXPECT_EQ(r.Temperature, (std::vector<double>{50, 60, 70}));
  EXPECT_EQ(r.Voltage.size(), 3u);
  EXPECT_EQ(s.GetLast().Time, 7);
  EXPECT_EQ(s.GetLast().Temperature, 70);

  // Clear empties the ring and resets the last sample to zero, and the next sample starts a new
  // history of one.
  s.Clear();
  EXPECT_TRUE(s.GetRequest().Time.empty());
  EXPECT_EQ(s.GetLast().Time, 0);
  s.AddRaw(8, 0.8, 80);
  EXPECT_EQ(s.GetRequest().Time, (std::vector<double>{8}));
}

TEST_F(SensorDataTest, BoundOfTheProcess) {
  SensorData s;
  // Ten samples past the bound: the first ten are dropped, so the kept times run from 11 to 250010
  // with no gap.
  constexpr std::size_t kTotal = SensorData::kMaxSamples + 10;
  for (std::size_t i = 1; i <= kTotal; ++i) s.AddRaw(static_cast<double>(i), 1, 2);
  const auto r = s.GetRequest();
  ASSERT_EQ(r.Time.size(), 250000u);
  EXPECT_EQ(r.Time.front(), 11);
  EXPECT_EQ(r.Time.back(), 250010);
  for (std::size_t i = 1; i < r.Time.size(); ++i) ASSERT_EQ(r.Time[i], r.Time[i - 1] + 1);
}

TEST_F(SensorDataTest, AddConvertsWithTheCalibration) {
  SensorData s;
  // Two points map voltage 0.5 to 300 and 1.6 to 4. Adding voltage 1.6 stores it as given, with
  // temperature 4.
  s.Calibration.Set("t", {0.5, 1.6}, {300, 4});
  ASSERT_FALSE(s.Add(100.5, 1.6));
  const auto last = s.GetLast();
  EXPECT_EQ(last.Time, 100.5);
  EXPECT_EQ(last.Voltage, 1.6);
  EXPECT_EQ(last.Temperature, 4);
}

TEST_F(SensorDataTest, ConversionFailureStoresNothing) {
  SensorData s;
  // A single calibration point is too few to convert, so Add fails and no sample is stored.
  s.Calibration.Set("one", {0.5}, {300});
  const helpers::Error err = s.Add(1, 0.5);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "insufficient calibration data (1 points, need at least 2)");
  EXPECT_TRUE(s.GetRequest().Time.empty());
  // The calibration stays after Clear.
  s.Clear();
  EXPECT_EQ(s.Calibration.GetFile().FileName, "one");
}

TEST_F(SensorDataTest, NonFiniteSamplesAreDroppedWithAWarning) {
  SensorData s;
  // Loads the default calibration so the failures below come from the non-finite values. Add
  // returns an error for each drop; AddRaw returns nothing, but both log a warning, giving six
  // lines.
  ASSERT_FALSE(s.Calibration.Default());
  EXPECT_TRUE(s.Add(1, kNaN));
  EXPECT_TRUE(s.Add(1, kInf));
  EXPECT_TRUE(s.Add(kNaN, 1));
  s.AddRaw(1, -kInf, 2);
  s.AddRaw(1, 1, kNaN);
  s.AddRaw(kInf, 1, 2);
  EXPECT_TRUE(s.GetRequest().Time.empty());
  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 6u);
  for (const auto& l : lines) {
    EXPECT_NE(l.find("WARN"), std::string::npos) << l;
    EXPECT_NE(l.find("temperature sample dropped"), std::string::npos) << l;
  }
  // The history still writes as JSON.
  ASSERT_FALSE(s.Add(2, 1.0));
  EXPECT_TRUE(helpers::json::Encode(s.GetRequest()).Ok());
}

}  // namespace
