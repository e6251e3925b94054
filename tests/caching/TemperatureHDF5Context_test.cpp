/*
 * Tests a recorder that stores per-sensor temperature samples (time, voltage, temp) in an HDF5
 * file with groups "1" and "2", and replays them later through a `LoadHistory` callback. A run is
 * `Start`, then `Write` calls, then `Stop`; writes outside a run are ignored, and `Stop` performs
 * a final flush. Between flushes, samples wait in a buffer bounded by `TemperatureLimits`, and
 * drops are counted in a shared counter. When a table grows past `Kept` plus `Slack`, a flush
 * rotates the file through a `.tmp` file and keeps the newest samples.
 */
#include "caching/TemperatureHDF5Context.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <tuple>

#include "hdf5util/Handle.hpp"
#include "hdf5util/Library.hpp"
#include "helpers/DropCounters.hpp"
#include "support/Eventually.hpp"
#include "support/Hdf5Reader.hpp"
#include "support/LogCapture.hpp"
#include "support/TempDir.hpp"

namespace {

using caching::TemperatureDataPoint;
using caching::TemperatureLimits;
using namespace std::chrono_literals;
using Sample = std::tuple<int, double, double, double>;

// Reduces records to their times, so tests can compare order and which samples survived.
std::vector<double> Times(const std::vector<TemperatureDataPoint>& recs) {
  std::vector<double> out;
  for (const auto& r : recs) out.push_back(r.Time);
  return out;
}

class TemperatureTest : public ::testing::Test {
 protected:
  std::shared_ptr<caching::TemperatureHDF5Context> Make(TemperatureLimits limits = Quiet()) {
    auto r = caching::NewTemperatureRecorder(path_, limits);
    // EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function returning a
    // value.
    EXPECT_TRUE(r) << r.Err().Text();
    return r ? *r : nullptr;
  }
  static TemperatureLimits Quiet() {
    TemperatureLimits l;
    // With a one-hour period no timer flush happens during a test, so only `Stop` writes.
    l.FlushPeriod = 1h;
    return l;
  }
  // Collects samples in replay order. When `err` is given, the error is handed back unchecked;
  // otherwise any error fails the test.
  std::vector<Sample> Load(caching::TemperatureHDF5Context& rec, helpers::Error* err = nullptr) {
    std::vector<Sample> out;
    helpers::Error e =
        rec.LoadHistory([&](std::uint8_t s, double t, double v, double k) { out.emplace_back(s, t, v, k); });
    if (err) *err = e;
    EXPECT_TRUE(err || !e) << e.Text();
    return out;
  }

  testsupport::TempDir dir_;
  std::string path_ = dir_ / "temperature.h5";
};

TEST_F(TemperatureTest, FirstStartCreatesBothSensorGroups) {
  auto rec = Make();
  testsupport::Hdf5Reader r(path_);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.Groups(), (std::vector<std::string>{"1", "2"}));
  for (const char* g : {"1", "2"}) {
    EXPECT_EQ(r.Attr(g, "sensorId"), std::make_pair(std::string("uint8"), std::stod(g)));
    const auto layout = r.Layout(g);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->records, 0u);
    // Three doubles at offsets 0, 8 and 16 give the 24-byte record.
    EXPECT_EQ(layout->recordSize, 24u);
    EXPECT_EQ(layout->members, (std::vector<testsupport::CompoundMember>{
                                   {"Time", 0, "double"}, {"Voltage", 8, "double"}, {"Temp", 16, "double"}}));
  }
  EXPECT_TRUE(Load(*rec).empty());
}

TEST_F(TemperatureTest, SamplesSurviveARestartAndReplaySensorOneFirst) {
  {
    auto rec = Make();
    rec->Start();
    // Sensor 2 is written first, yet replay below yields sensor 1's group first, each group in
    // write order.
    rec->Write(2, 10.5, 1.25, 4.5);
    rec->Write(1, 11.0, 0.5, 3.0);
    rec->Write(1, 12.0, 0.6, 3.1);
    rec->Stop();
  }
  // The second recorder opens the existing file instead of truncating it.
  auto rec = Make();  // the existing file is kept
  EXPECT_EQ(Load(*rec), (std::vector<Sample>{{1, 11.0, 0.5, 3.0}, {1, 12.0, 0.6, 3.1}, {2, 10.5, 1.25, 4.5}}));
}

TEST_F(TemperatureTest, MissingSecondGroupReplaysOnlyTheFirst) {
  {
    hdf5util::Lock lock;
    hdf5util::File f(H5Fcreate(path_.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
    ASSERT_FALSE(hdf5util::InitGroup(f.get(), "1", caching::temperatureGroupSchema(1)));
    hdf5util::Group g(H5Gopen2(f.get(), "1", H5P_DEFAULT));
    hdf5util::Table t(H5PTopen(g.get(), "Data"));
    const TemperatureDataPoint p{1.0, 2.0, 3.0};
    ASSERT_GE(H5PTappend(t.get(), 1, &p), 0);
  }
  auto rec = Make();
  EXPECT_EQ(Load(*rec), (std::vector<Sample>{{1, 1.0, 2.0, 3.0}}));
}

TEST_F(TemperatureTest, UnreadableHistoryIsAnError) {
  // `Make` still succeeds on a non-HDF5 file; the failure only shows in `LoadHistory` and in
  // `Start`.
  testsupport::WriteFile(path_, "garbage");
  auto rec = Make();
  helpers::Error err;
  EXPECT_TRUE(Load(*rec, &err).empty());
  EXPECT_EQ(err.Text(), "temperature recorder: open for reading: H5Fopen failed");
  testsupport::LogCapture log;
  rec->Start();
  EXPECT_EQ(log.Count("temperature recorder: failed to open file: "), 1u);
  // With the file unopened, `Write` and `Stop` must still return without failing the test.
  rec->Write(1, 1, 1, 1);
  rec->Stop();
}

TEST_F(TemperatureTest, WriteOutsideARunStoresNothing) {
  auto rec = Make();
  const auto drops = helpers::Drops().TemperatureQueueFull.load();
  // Writes before `Start` and after `Stop` are neither stored nor counted as drops.
  rec->Write(1, 1, 1, 1);
  rec->Start();
  rec->Stop();
  rec->Write(1, 2, 2, 2);
  EXPECT_EQ(helpers::Drops().TemperatureQueueFull.load(), drops);
  EXPECT_TRUE(Load(*rec).empty());
}

TEST_F(TemperatureTest, UnknownSensorIsLoggedAndDropped) {
  testsupport::LogCapture log;
  auto rec = Make();
  rec->Start();
  // Sensor 3 has no group. Its sample is logged once, and sensor 2's sample in the same run is
  // still kept.
  rec->Write(3, 1, 1, 1);
  rec->Write(2, 5, 5, 5);
  rec->Stop();
  EXPECT_EQ(log.Count("temperature recorder: failed to open group 3: H5Gopen2 failed"), 1u);
  EXPECT_EQ(Load(*rec), (std::vector<Sample>{{2, 5, 5, 5}}));
}

// A Stop before the first run and a second Stop after one return at once
// and change nothing: no line of their own, and the next run records as
// before.
TEST_F(TemperatureTest, StopWhenNotRunningReturnsAtOnce) {
  testsupport::LogCapture log;
  auto rec = Make();
  rec->Stop();
  rec->Start();
  rec->Write(1, 1, 1, 1);
  rec->Stop();
  rec->Stop();
  rec->Start();
  rec->Write(2, 2, 2, 2);
  rec->Stop();
  // One final flush per run, none for the stops outside a run.
  EXPECT_EQ(log.Count("INFO temperature recorder: flushing final data"), 2u);
  // Exactly the two flush lines: the stops outside a run log nothing.
  EXPECT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(Load(*rec), (std::vector<Sample>{{1, 1, 1, 1}, {2, 2, 2, 2}}));
}

TEST_F(TemperatureTest, TimerFlushMakesSamplesDurable) {
  TemperatureLimits limits = Quiet();
  limits.FlushPeriod = 20ms;
  auto rec = Make(limits);
  rec->Start();
  rec->Write(1, 7, 0.1, 2.0);
  const std::string copy = dir_ / "copy.h5";
  EXPECT_TRUE(testsupport::Eventually([&] {
    // Checks a copy, so the test never opens the file the recorder is writing. `Eventually`
    // retries until the 20 ms timer has flushed.
    std::filesystem::copy_file(path_, copy, std::filesystem::copy_options::overwrite_existing);
    testsupport::Hdf5Reader r(copy);
    return r.Ok() && r.Records<TemperatureDataPoint>("1").size() == 1;
  }));
  rec->Stop();
}

// Samples arriving faster than the flushes write them are held up to the
// bound; the rest are dropped, counted and logged through the limiter, and a
// flush makes room again.
TEST_F(TemperatureTest, BufferBetweenFlushesIsBounded) {
  testsupport::LogCapture log;
  TemperatureLimits limits = Quiet();
  // Ten slots, with the flush an hour away. Of the 25 writes, sensor 1 times 0..9 are held, and
  // times 10..14 plus all ten sensor 2 samples are the 15 drops.
  limits.MaxBuffered = 10;
  auto rec = Make(limits);
  const auto drops = helpers::Drops().TemperatureQueueFull.load();
  rec->Start();
  for (int t = 0; t < 15; ++t) rec->Write(1, t, 0, 0);
  for (int t = 15; t < 25; ++t) rec->Write(2, t, 0, 0);
  // Waited for rather than checked at once, because the drop count reaches 15 only after the
  // writes are handled.
  ASSERT_TRUE(testsupport::Eventually([&] { return helpers::Drops().TemperatureQueueFull.load() == drops + 15; }));
  const std::size_t lines = log.Count("temperature recorder: queue full, dropping data point");
  EXPECT_GE(lines, 1u);
  EXPECT_LT(lines, 15u);  // repeats are held back
  rec->Stop();

  // The stop's flush emptied the buffer, so ten new writes fit exactly without a drop.
  rec->Start();
  for (int t = 100; t < 110; ++t) rec->Write(2, t, 0, 0);
  rec->Stop();
  EXPECT_EQ(helpers::Drops().TemperatureQueueFull.load(), drops + 15);
  testsupport::Hdf5Reader r(path_);
  EXPECT_EQ(Times(r.Records<TemperatureDataPoint>("1")), (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(Times(r.Records<TemperatureDataPoint>("2")),
            (std::vector<double>{100, 101, 102, 103, 104, 105, 106, 107, 108, 109}));
}

// Kept 5, slack 2: a table of 7 records is left alone, 8 rotate at that flush.
class RotationTest : public TemperatureTest {
 protected:
  void SetUp() override {
    TemperatureLimits limits;
    limits.Kept = 5;
    limits.Slack = 2;
    limits.FlushPeriod = 10ms;
    // Kept 5 plus Slack 2 is the 7-record bound; the 10 ms period lets rotation happen while a
    // test waits.
    rec_ = Make(limits);
    rec_->Start();
  }
  void TearDown() override { rec_->Stop(); }
  // Writes sensor 1 samples with times from..to-1 and waits until the file holds `expect` of them.
  void WriteAndWait(int from, int to, std::size_t expect) {
    for (int t = from; t < to; ++t) rec_->Write(1, t, 0, 0);
    ASSERT_TRUE(testsupport::Eventually([&] {
      const std::string copy = dir_ / "copy.h5";
      std::filesystem::copy_file(path_, copy, std::filesystem::copy_options::overwrite_existing);
      testsupport::Hdf5Reader r(copy);
      // Matching both the count and the last time avoids passing on an earlier flush that already
      // held the same count.
      return r.Ok() && r.Records<TemperatureDataPoint>("1").size() == expect &&
             Times(r.Records<TemperatureDataPoint>("1")).back() == to - 1;
    }));
  }
  std::shared_ptr<caching::TemperatureHDF5Context> rec_;
};

TEST_F(RotationTest, BoundIsExclusiveAndRotationKeepsTheNewestInOrder) {
  testsupport::LogCapture log;
  // 7 records equal the bound, so there is no rotation.
  WriteAndWait(0, 7, 7);
  EXPECT_EQ(log.Count("temperature recorder: rotated file"), 0u);
  // The 8th record rotates, leaving the newest 5: times 3..7.
  WriteAndWait(7, 8, 5);
  // The line follows the rename that the wait above sees, so it may come a moment later.
  const std::string rotated = "temperature recorder: rotated file, trimmed sensor groups to most recent samples";
  EXPECT_TRUE(testsupport::Eventually([&] { return log.Count(rotated) > 0; }));
  EXPECT_EQ(log.Count(rotated), 1u);
  // `TearDown` stops again; a second `Stop` returns at once.
  rec_->Stop();
  testsupport::Hdf5Reader r(path_);
  EXPECT_EQ(r.Groups(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(Times(r.Records<TemperatureDataPoint>("1")), (std::vector<double>{3, 4, 5, 6, 7}));
  // Group 2 is recreated empty with its `sensorId` after rotation.
  EXPECT_TRUE(r.Records<TemperatureDataPoint>("2").empty());
  EXPECT_EQ(r.Attr("2", "sensorId"), std::make_pair(std::string("uint8"), 2.0));
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
}

TEST_F(RotationTest, FailedRotationKeepsTheFileOpenAndUnchanged) {
  testsupport::LogCapture log;
  // A directory at the temporary path makes creating the temporary file fail.
  std::filesystem::create_directory(path_ + ".tmp");  // the temporary file cannot be created
  // All 8 records stay, because the failed rotation left the file unchanged.
  WriteAndWait(0, 8, 8);
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return log.Count("temperature recorder: rotate: failed to create temp file") >= 1; }));
  // Still open and recording: later samples are appended to the same file.
  std::filesystem::remove(path_ + ".tmp");
  WriteAndWait(8, 9, 5);
  rec_->Stop();
  testsupport::Hdf5Reader r(path_);
  EXPECT_EQ(Times(r.Records<TemperatureDataPoint>("1")), (std::vector<double>{4, 5, 6, 7, 8}));
}

}  // namespace
