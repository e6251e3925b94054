/*
 * These tests exercise the HDF5 recorder and its JSON export through real files in a temporary
 * directory. A recorder is built from a path, a channel stack and limits. Construction leaves one
 * empty table group per channel. Start begins a recording, and Write hands time-stamped batches to
 * a task that appends them to the channel groups. Stop drains what was accepted and writes a JSON
 * copy beside the file. The tests cover refused and dropped writes, the queue bound, timer
 * flushes, the size and free-space limits that stop a recording by themselves, and copy2json's
 * handling of names, attributes, damaged chunks, block reads and file modes.
 */
#include "caching/HDF5Context.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include <hdf5_hl.h>
#include <nlohmann/json.hpp>

#include "caching/RecordingJSON.hpp"
#include "hdf5util/Handle.hpp"
#include "hdf5util/Library.hpp"
#include "helpers/DropCounters.hpp"
#include "support/Eventually.hpp"
#include "support/FileSizeLimit.hpp"
#include "support/Hdf5Reader.hpp"
#include "support/LogCapture.hpp"
#include "support/TempDir.hpp"

namespace {

using caching::HDF5Context;
using caching::RecordingDataPoint;
using caching::RecordingLimits;
using caching::RecordingStack;
using helpers::IntegratedData;
using namespace std::chrono_literals;

// Reduces each record to its (Time, Counts) pair so that lists compare with a single EXPECT_EQ.
std::vector<std::pair<std::int64_t, std::uint32_t>> Points(const std::vector<RecordingDataPoint>& recs) {
  std::vector<std::pair<std::int64_t, std::uint32_t>> out;
  for (const auto& r : recs) out.emplace_back(r.Time, r.Counts);
  return out;
}

// Each test gets a fresh temporary directory. json_ is the export path that toJSONFile derives
// from path_ by replacing the final ".h5".
class RecorderTest : public ::testing::Test {
 protected:
  // On failure this records the error text and returns null. The test then fails on its first use
  // of the pointer.
  std::shared_ptr<HDF5Context> Make(RecordingLimits limits = Quiet()) {
    auto r = caching::NewHDF5Recording(path_, stack_, limits);
    EXPECT_TRUE(r) << r.Err().Text();
    return r ? *r : nullptr;
  }
  // No timer flush and no limit during a test unless it asks for one.
  static RecordingLimits Quiet() {
    RecordingLimits l;
    l.FlushPeriod = 1h;
    l.MinFreeSpace = 0;
    return l;
  }

  testsupport::TempDir dir_;
  std::string path_ = dir_ / "recording.h5";
  std::string json_ = dir_ / "recording.json";
  // Three channels, whose groups are named "1", "2" and "10". As the exports below show, each has
  // mcuId 1 and a cuId and rank equal to its group name.
  RecordingStack stack_{{1, {1, 1}}, {2, {1, 2}}, {10, {1, 10}}};
};

// An existing non-HDF5 file at the path is replaced. Groups are listed in name order, so "10"
// comes before "2". Each record is 16 bytes: an int64 Time at offset 0 and a uint32 Counts at
// offset 8, leaving 4 bytes of padding.
TEST_F(RecorderTest, ConstructionLeavesOneEmptyGroupPerChannel) {
  testsupport::WriteFile(path_, "not an hdf5 file");
  auto rec = Make();
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->IsRunning());
  testsupport::Hdf5Reader r(path_);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.Groups(), (std::vector<std::string>{"1", "10", "2"}));
  EXPECT_EQ(r.Attr("10", "mcuId"), std::make_pair(std::string("uint8"), 1.0));
  EXPECT_EQ(r.Attr("10", "cuId"), std::make_pair(std::string("uint8"), 10.0));
  EXPECT_EQ(r.Attr("10", "rank"), std::make_pair(std::string("uint32"), 10.0));
  const auto layout = r.Layout("2");
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->records, 0u);
  EXPECT_EQ(layout->recordSize, 16u);
  EXPECT_EQ(layout->members, (std::vector<testsupport::CompoundMember>{{"Time", 0, "int64"}, {"Counts", 8, "uint32"}}));
}

// The error chains three layers: the recorder, the failed call with its path, and the system's
// reason.
TEST_F(RecorderTest, ConstructionFailsWhenTheFileCannotBeCreated) {
  auto r = caching::NewHDF5Recording(dir_ / "missing/recording.h5", stack_, Quiet());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err().Text(), "hdf5 recording: failed to create file: H5Fcreate failed: " +
                                dir_ / "missing/recording.h5" + ": No such file or directory");
}

// The export is tab-indented JSON with keys in name order. A channel with no points still gets an
// entry with an empty "data" list.
TEST_F(RecorderTest, RecordingWithoutDataExportsEmptyLists) {
  auto rec = Make();
  rec->Start();
  EXPECT_TRUE(rec->IsRunning());
  rec->Stop();
  EXPECT_FALSE(rec->IsRunning());
  EXPECT_EQ(testsupport::ReadFile(json_),
            "{\n"
            "\t\"1\": {\n\t\t\"mcuId\": 1,\n\t\t\"cuId\": 1,\n\t\t\"rank\": 1,\n\t\t\"data\": []\n\t},\n"
            "\t\"10\": {\n\t\t\"mcuId\": 1,\n\t\t\"cuId\": 10,\n\t\t\"rank\": 10,\n\t\t\"data\": []\n\t},\n"
            "\t\"2\": {\n\t\t\"mcuId\": 1,\n\t\t\"cuId\": 2,\n\t\t\"rank\": 2,\n\t\t\"data\": []\n\t}\n"
            "}");
}

// Every point takes the time of its Write call. The second field of each item picks the group and
// the third is the counts, so group "2" stays empty. Records keep call order in both the file and
// the export.
TEST_F(RecorderTest, PointsArriveInCallOrderInFileAndExport) {
  auto rec = Make();
  rec->Start();
  rec->Write(1000, {{3, 1, 5}, {3, 10, 7}});
  rec->Write(2000, {{3, 1, 6}});
  rec->Stop();
  testsupport::Hdf5Reader r(path_);
  EXPECT_EQ(Points(r.Records<RecordingDataPoint>("1")),
            (std::vector<std::pair<std::int64_t, std::uint32_t>>{{1000, 5}, {2000, 6}}));
  EXPECT_EQ(Points(r.Records<RecordingDataPoint>("10")),
            (std::vector<std::pair<std::int64_t, std::uint32_t>>{{1000, 7}}));
  EXPECT_TRUE(r.Records<RecordingDataPoint>("2").empty());
  EXPECT_EQ(testsupport::ReadFile(json_),
            "{\n"
            "\t\"1\": {\n\t\t\"mcuId\": 1,\n\t\t\"cuId\": 1,\n\t\t\"rank\": 1,\n\t\t\"data\": [\n"
            "\t\t\t{\n\t\t\t\t\"time\": 1000,\n\t\t\t\t\"counts\": 5\n\t\t\t},\n"
            "\t\t\t{\n\t\t\t\t\"time\": 2000,\n\t\t\t\t\"counts\": 6\n\t\t\t}\n"
            "\t\t]\n\t},\n"
            "\t\"10\": {\n\t\t\"mcuId\": 1,\n\t\t\"cuId\": 10,\n\t\t\"rank\": 10,\n\t\t\"data\": [\n"
            "\t\t\t{\n\t\t\t\t\"time\": 1000,\n\t\t\t\t\"counts\": 7\n\t\t\t}\n"
            "\t\t]\n\t},\n"
            "\t\"2\": {\n\t\t\"mcuId\": 1,\n\t\t\"cuId\": 2,\n\t\t\"rank\": 2,\n\t\t\"data\": []\n\t}\n"
            "}");
}

// A write before Start and one after Stop are both refused. Only the first warning is logged,
// because the second comes within a second of it. Neither refusal counts as a queue-full drop.
TEST_F(RecorderTest, WriteWhileNotRecordingIsDroppedWithAWarning) {
  testsupport::LogCapture log;
  auto rec = Make();
  const auto drops = helpers::Drops().RecordingQueueFull.load();
  rec->Write(1, {{0, 1, 1}});
  rec->Start();
  rec->Stop();
  rec->Write(2, {{0, 1, 2}});
  // The second within a second of the first is held back.
  EXPECT_EQ(log.Count("hdf5 recording: attempted to write data to non-running HDF5 context."), 1u);
  EXPECT_EQ(helpers::Drops().RecordingQueueFull.load(), drops);
  testsupport::Hdf5Reader r(path_);
  EXPECT_TRUE(r.Records<RecordingDataPoint>("1").empty());
}

// While the library is busy elsewhere the task cannot write: Write keeps
// returning at once, a full queue drops (one warning and one count per item),
// and Stop still puts every accepted point into the file.
TEST_F(RecorderTest, FullQueueDropsAndStopDrainsEverythingAccepted) {
  testsupport::LogCapture log;
  RecordingLimits limits = Quiet();
  limits.BufferThreshold = 1;  // the first batch makes the task wait for the library
  auto rec = Make(limits);
  rec->Start();
  const auto before = helpers::Drops().RecordingQueueFull.load();
  // 1200 writes exceed the 1000 items the bounds below allow the queue to hold.
  constexpr int kWrites = 1200;
  {
    // Holding the library mutex keeps the task from writing. Write still returns each time, so the
    // queue fills and drops.
    std::lock_guard busy(hdf5util::LibraryMutex());
    for (int i = 0; i < kWrites; ++i) rec->Write(i, {{0, 1, static_cast<std::uint32_t>(i)}});
  }
  const auto dropped = helpers::Drops().RecordingQueueFull.load() - before;
  // The task took at most one batch before it had to wait for the library.
  EXPECT_GE(dropped, kWrites - 1000 - HDF5Context::kBatch);
  EXPECT_LE(dropped, kWrites - 1000);
  // The counter counts every drop; the line is written at most once a second.
  const auto warned =
      log.Count("hdf5 recording: data queue is full. Disk write is falling behind. Dropping incoming data.");
  EXPECT_GE(warned, 1u);
  EXPECT_LE(warned, 3u);
  rec->Stop();
  testsupport::Hdf5Reader r(path_);
  const auto recs = r.Records<RecordingDataPoint>("1");
  // Stop writes every accepted point after the lock is released, so the file holds exactly the
  // writes that were not dropped.
  ASSERT_EQ(recs.size(), kWrites - dropped);
  // Strictly rising counts show that the accepted points kept their order and none was written
  // twice.
  for (std::size_t i = 1; i < recs.size(); ++i) ASSERT_LT(recs[i - 1].Counts, recs[i].Counts) << i;
}

// maxSize and minFree are in bytes. reason is the exact text that both the callback and the log
// line receive.
struct LimitCase {
  const char* name;
  std::uint64_t maxSize;
  std::uint64_t minFree;
  const char* reason;
};

class LimitTest : public RecorderTest, public ::testing::WithParamInterface<LimitCase> {};

// 70000 records of 16 bytes make 1,120,000 bytes, above 1 MB (1,048,576). The free-space case
// needs 2^60 bytes, reported as 2^60 / 2^20 = 1099511627776 MB. That case sets a 2^62 size limit
// so that only free space can trip. When both limits trip, the size reason is the one given. After
// the automatic stop, Stop logs "already stopped" once, the export exists, and later writes are
// refused.
TEST_P(LimitTest, LimitStopsTheRecordingAndCallsBackOnce) {
  testsupport::LogCapture log;
  RecordingLimits limits;
  // A 20 ms period makes the task check the limits soon after the batch arrives.
  limits.FlushPeriod = 20ms;
  limits.MaxFileSize = GetParam().maxSize;
  limits.MinFreeSpace = GetParam().minFree;
  auto rec = Make(limits);
  std::mutex mu;
  std::vector<std::string> reasons;
  // reasons is touched only under mu, both here and in the polling below, so the test can read it
  // while the recording runs.
  rec->OnAutoStop = [&](const std::string& reason) {
    std::lock_guard lk(mu);
    reasons.push_back(reason);
  };
  rec->Start();
  // 70,000 points (about 1.1 MB of records) in one item, so that the first
  // check already sees all of them.
  rec->Write(1, std::vector<IntegratedData>(70000, IntegratedData{0, 1, 9}));
  // Waits until the callback has run at least once. The exact list is checked after Stop, once the
  // task has ended.
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard lk(mu);
    return !reasons.empty();
  }));
  EXPECT_FALSE(rec->IsRunning());
  rec->Stop();  // waits for the task's end
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(reasons, std::vector<std::string>{GetParam().reason});
  }
  EXPECT_EQ(log.Count(std::string("hdf5 recording: ") + GetParam().reason), 1u);
  EXPECT_EQ(log.Count("hdf5 recording: recording worker is already stopped"), 1u);
  EXPECT_TRUE(std::filesystem::exists(json_));
  testsupport::Hdf5Reader r(path_);  // closed and readable
  EXPECT_TRUE(r.Ok());
  EXPECT_GT(r.Records<RecordingDataPoint>("1").size(), 0u);
  // This is the first write refused since the recorder was built, so its warning is not held back.
  rec->Write(1, {{0, 1, 1}});
  EXPECT_EQ(log.Count("hdf5 recording: attempted to write data to non-running HDF5 context."), 1u);
}

// Each instance is named after its case, for example
// LimitTest.LimitStopsTheRecordingAndCallsBackOnce/Size.
INSTANTIATE_TEST_SUITE_P(
    Limits, LimitTest,
    ::testing::Values(LimitCase{"Size", 1 << 20, 0, "Maximum recording size (1 MB) reached, recording stopped."},
                      LimitCase{"FreeSpace", 1ull << 62, 1ull << 60,
                                "Less than 1099511627776 MB of free disk space left, recording stopped."},
                      LimitCase{"BothGiveSize", 1 << 20, 1ull << 60,
                                "Maximum recording size (1 MB) reached, recording stopped."}),
    [](const auto& info) { return std::string(info.param.name); });

// With 2^60 bytes of free space required, any limit check would trip. The one-hour period leaves
// only Stop's drain to write the point, and that drain checks nothing.
TEST_F(RecorderTest, StopNeverChecksTheLimits) {
  RecordingLimits limits = Quiet();
  limits.MinFreeSpace = 1ull << 60;
  auto rec = Make(limits);
  bool called = false;
  rec->OnAutoStop = [&](const std::string&) { called = true; };
  rec->Start();
  rec->Write(5, {{0, 2, 3}});
  rec->Stop();
  EXPECT_FALSE(called);
  testsupport::Hdf5Reader r(path_);
  EXPECT_EQ(r.Records<RecordingDataPoint>("2").size(), 1u);
}

// With a 5 ms period, about forty ticks pass in 200 ms. None of them checks the impossible
// free-space limit, because nothing is buffered.
TEST_F(RecorderTest, TickWithNothingBufferedChecksNoLimit) {
  RecordingLimits limits;
  limits.FlushPeriod = 5ms;
  limits.MinFreeSpace = 1ull << 60;
  auto rec = Make(limits);
  std::atomic<bool> called{false};
  rec->OnAutoStop = [&](const std::string&) { called = true; };
  rec->Start();
  // Given a 200 ms window, Eventually returns false when the condition never holds.
  EXPECT_FALSE(testsupport::Eventually([&] { return called.load(); }, 200ms));
  EXPECT_TRUE(rec->IsRunning());
  rec->Stop();
}

// A second Start only logs. The point written before it is still in the file after Stop.
TEST_F(RecorderTest, StartWhileRecordingChangesNothing) {
  testsupport::LogCapture log;
  auto rec = Make();
  rec->Start();
  rec->Write(1, {{0, 1, 4}});
  rec->Start();
  rec->Stop();
  EXPECT_EQ(log.Count("hdf5 recording: recording worker is already running"), 1u);
  testsupport::Hdf5Reader r(path_);
  EXPECT_EQ(r.Records<RecordingDataPoint>("1").size(), 1u);
}

// A new Start removes the previous export and empties the groups, so only the new recording's
// points remain.
TEST_F(RecorderTest, NewStartDropsThePreviousRecordingAndItsExport) {
  auto rec = Make();
  rec->Start();
  rec->Write(1, {{0, 1, 4}});
  rec->Stop();
  ASSERT_TRUE(std::filesystem::exists(json_));
  rec->Start();
  EXPECT_FALSE(std::filesystem::exists(json_));
  rec->Stop();
  testsupport::Hdf5Reader r(path_);
  EXPECT_TRUE(r.Records<RecordingDataPoint>("1").empty());
}

// A point for a group that does not exist is logged with the failed open. Points of known groups
// in the same Write are still written.
TEST_F(RecorderTest, PointsOfAnUnknownChannelAreDroppedWithAnError) {
  testsupport::LogCapture log;
  auto rec = Make();
  rec->Start();
  rec->Write(1, {{0, 99, 4}, {0, 2, 8}});
  rec->Stop();
  EXPECT_EQ(log.Count("hdf5 recording: failed to open group 99: H5Gopen2 failed"), 1u);
  testsupport::Hdf5Reader r(path_);
  EXPECT_EQ(r.Records<RecordingDataPoint>("2").size(), 1u);
}

TEST_F(RecorderTest, TimerFlushMakesPointsDurable) {
  RecordingLimits limits = Quiet();
  limits.FlushPeriod = 20ms;
  auto rec = Make(limits);
  rec->Start();
  rec->Write(7, {{0, 1, 11}});
  // A copy of the bytes on disk, taken while the file is still open for
  // writing, already holds the point.
  const std::string copy = dir_ / "copy.h5";
  EXPECT_TRUE(testsupport::Eventually([&] {
    // A fresh copy is taken on each poll, overwriting the last one, so a copy made before the
    // flush does not decide the result.
    std::filesystem::copy_file(path_, copy, std::filesystem::copy_options::overwrite_existing);
    testsupport::Hdf5Reader r(copy);
    return r.Ok() && r.Records<RecordingDataPoint>("1").size() == 1;
  }));
  rec->Stop();
}

// A directory at the export path makes the final rename fail. Afterwards the directory lists only
// the recording and that directory, so nothing else the export wrote is left behind.
TEST_F(RecorderTest, FailedExportLeavesNoFileBehind) {
  testsupport::LogCapture log;
  auto rec = Make();
  rec->Start();
  rec->Write(1, {{0, 1, 4}});
  std::filesystem::create_directory(json_);  // the rename over it fails
  rec->Stop();
  EXPECT_EQ(log.Count("Error writing to recording to json file: "), 1u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"recording.h5", "recording.json"}));
  EXPECT_TRUE(std::filesystem::is_directory(json_));
}

// A write the file system refuses (a full disk, here a file size limit) is
// logged with the file and the cause. Run in a child process that ends at
// once: the library keeps a few bytes of a failed flush until the process
// ends, which the leak check would report.
TEST_F(RecorderTest, DiskFailureNamesTheFileAndTheCause) {
  // FileSizeLimit caps file growth at the size the file has right after Start. The 1000 points
  // then cannot be flushed, and the test waits for the log line that names the file and "File too
  // large". std::_Exit ends the child with that result and skips destructors.
  EXPECT_EXIT(
      {
        testsupport::LogCapture log;
        RecordingLimits limits = Quiet();
        limits.FlushPeriod = 20ms;
        auto rec = Make(limits);
        rec->Start();
        testsupport::FileSizeLimit limit(std::filesystem::file_size(path_));
        std::vector<IntegratedData> many;
        for (std::uint32_t i = 0; i < 1000; ++i) many.push_back({0, 1, i});
        rec->Write(1, std::move(many));
        const bool named = testsupport::Eventually([&] {
          return log.Count("hdf5 recording: failed to flush HDF5 file: H5Fflush failed: " + path_ +
                           ": File too large") > 0;
        });
        std::_Exit(named ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- the JSON export on its own ----

TEST(RecordingJSON, ExportPathReplacesOnlyAFinalH5) {
  // Only a final lowercase ".h5" is replaced; in every other case ".json" is appended. ".H5" and
  // ".h5.bak" are kept, a directory named "d.h5" is left alone, and ".h5" on its own becomes
  // ".json".
  const std::pair<const char*, const char*> cases[] = {
      {"/d/recording.h5", "/d/recording.json"}, {"/d/recording.H5", "/d/recording.H5.json"},
      {"/d/r.h5.bak", "/d/r.h5.bak.json"},      {"/d.h5/recording", "/d.h5/recording.json"},
      {"recording", "recording.json"},          {".h5", ".json"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(caching::toJSONFile(in), out) << in;
}

TEST(RecordingJSON, GroupNamesAreDecimalRanks) {
  // Only plain decimal digits within uint32 pass. 4294967295 is the largest, and 4294967296 is one
  // past it and fails. An empty name, a sign, a letter or a point also fails, and the error
  // repeats the name.
  EXPECT_EQ(*caching::groupNameToRank("17"), 17u);
  EXPECT_EQ(*caching::groupNameToRank("4294967295"), 4294967295u);
  for (const char* bad : {"", "x1", "1x", "-1", "4294967296", "1.5"}) {
    auto r = caching::groupNameToRank(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.Err().Text(), std::string("invalid group name: ") + bad);
  }
}

TEST(RecordingJSON, NoFileLogsAndKeepsAnEarlierExport) {
  testsupport::TempDir dir;
  testsupport::LogCapture log;
  testsupport::WriteFile(dir / "recording.json", "earlier");
  // A handle of -1 means there is no file. The export is skipped with a log line, and an earlier
  // export stays as it was.
  caching::copy2json(-1, dir / "recording.h5");
  EXPECT_EQ(log.Count("no recording data to save as json"), 1u);
  EXPECT_EQ(testsupport::ReadFile(dir / "recording.json"), "earlier");
}

// recordingGroupSchema takes (rank, mcuId, cuId), as the logged names show: a 0 in the second
// place is reported as mcuid, and one in the third as cuid. Each group with a zero id is left out
// with its own log line. The bare group "x" has no attributes and is reported by its mcuid.
TEST(RecordingJSON, GroupsWithAZeroOrMissingIdAreLeftOut) {
  testsupport::TempDir dir;
  testsupport::LogCapture log;
  const std::string path = dir / "recording.h5";
  hid_t file = -1;
  {
    // The test's direct library calls run under hdf5util::Lock. The lock is released before
    // copy2json runs.
    hdf5util::Lock lock;
    file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    ASSERT_FALSE(hdf5util::InitGroup(file, "4", caching::recordingGroupSchema(4, 1, 4)));
    ASSERT_FALSE(hdf5util::InitGroup(file, "5", caching::recordingGroupSchema(5, 1, 0)));
    ASSERT_FALSE(hdf5util::InitGroup(file, "6", caching::recordingGroupSchema(6, 0, 6)));
    ASSERT_FALSE(hdf5util::InitGroup(file, "7", caching::recordingGroupSchema(0, 1, 7)));
    hid_t g = H5Gcreate2(file, "x", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Gclose(g);
  }
  caching::copy2json(file, path);
  {
    hdf5util::Lock lock;
    H5Fclose(file);
  }
  EXPECT_EQ(testsupport::ReadFile(dir / "recording.json"),
            "{\n\t\"4\": {\n\t\t\"mcuId\": 1,\n\t\t\"cuId\": 4,\n\t\t\"rank\": 4,\n\t\t\"data\": []\n\t}\n}");
  EXPECT_EQ(log.Count("cant properly read cuid from group 5"), 1u);
  EXPECT_EQ(log.Count("cant properly read mcuid from group 6"), 1u);
  EXPECT_EQ(log.Count("cant properly read rank from group 7"), 1u);
  EXPECT_EQ(log.Count("cant properly read mcuid from group x"), 1u);
}

// A file with no groups exports as exactly "{}", with no newline or indentation.
TEST(RecordingJSON, FileWithoutGroupsGivesAnEmptyObject) {
  testsupport::TempDir dir;
  const std::string path = dir / "recording.h5";
  hid_t file = -1;
  {
    hdf5util::Lock lock;
    file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  }
  caching::copy2json(file, path);
  {
    hdf5util::Lock lock;
    H5Fclose(file);
  }
  EXPECT_EQ(testsupport::ReadFile(dir / "recording.json"), "{}");
}

// A recording file at `path` holding `recs` in group "1"; closed.
void WriteGroupOne(const std::string& path, const std::vector<RecordingDataPoint>& recs) {
  // The lock stays held until return. The file, group and table handles then close in the reverse
  // order of their creation.
  hdf5util::Lock lock;
  hdf5util::File file(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
  ASSERT_TRUE(file);
  ASSERT_FALSE(hdf5util::InitGroup(file.get(), "1", caching::recordingGroupSchema(1, 1, 1)));
  // InitGroup has already made the empty "Data" table, so an empty list needs no append.
  if (recs.empty()) return;
  hdf5util::Group group(H5Gopen2(file.get(), "1", H5P_DEFAULT));
  hdf5util::Table table(H5PTopen(group.get(), "Data"));
  ASSERT_GE(H5PTappend(table.get(), recs.size(), recs.data()), 0);
}

// The export of the file at `path`, opened read-only, read in blocks of
// `blockRecords` records.
void ExportFile(const std::string& path, std::size_t blockRecords = caching::kJSONBlockRecords) {
  // The file is opened read-only, so the export must work without writing to it. A truthy result
  // from copy2json means success.
  hid_t file = -1;
  {
    hdf5util::Lock lock;
    file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  }
  ASSERT_GE(file, 0);
  EXPECT_TRUE(caching::copy2json(file, path, blockRecords));
  hdf5util::Lock lock;
  H5Fclose(file);
}

// One damaged chunk on disk (its checksum no longer matches) costs only its
// own records: the entry is still written, with every record the table
// holds, the unreadable ones as zero records, and the loss is logged.
TEST(RecordingJSON, UnreadableChunkStillWritesTheEntry) {
  testsupport::TempDir dir;
  testsupport::LogCapture log;
  const std::string path = dir / "recording.h5";
  // Times built from kBase + i give each record's bytes a pattern that the search below can find.
  constexpr std::int64_t kBase = 0x0102030405060000;
  std::vector<RecordingDataPoint> recs;
  for (std::uint32_t i = 0; i < 300; ++i) recs.push_back({kBase + i, 1000 + i});
  WriteGroupOne(path, recs);

  // Records are stored as they are (deflate level 0): find record 200, in
  // the second chunk of 128, and change its counts.
  std::string bytes = testsupport::ReadFile(path);
  const RecordingDataPoint marker{kBase + 200, 1200};
  // The first 12 bytes of the marker are its Time and Counts as laid out in the file, without the
  // padding. Deflate level 0 stores them unchanged.
  const std::size_t at = bytes.find(std::string(reinterpret_cast<const char*>(&marker), 12));
  ASSERT_NE(at, std::string::npos);
  // Changing a byte of record 200's Counts leaves its chunk's checksum wrong. Record 200 lies in
  // records 128 to 255.
  bytes[at + 8] ^= 0x55;
  testsupport::WriteFile(path, bytes);

  ExportFile(path);
  const auto doc = nlohmann::json::parse(testsupport::ReadFile(dir / "recording.json"));
  const auto& data = doc["1"]["data"];
  ASSERT_EQ(data.size(), 300u);
  for (std::uint32_t i = 0; i < 300; ++i) {
    // Records 128 to 255 form the second chunk of 128. All of them come out as zeros, while the
    // other 172 keep their values.
    const bool lost = i >= 128 && i < 256;
    EXPECT_EQ(data[i]["time"].get<std::int64_t>(), lost ? 0 : kBase + i) << i;
    EXPECT_EQ(data[i]["counts"].get<std::uint32_t>(), lost ? 0 : 1000 + i) << i;
  }
  EXPECT_EQ(log.Count("recording json: 128 of 300 records of group 1 in " + path + " could not be read"), 1u);
}

// A table longer than one block is read block by block: every record is
// written once and in order, the last partial block's included, and the
// document stays valid JSON whether or not the last block is full.
TEST(RecordingJSON, LongTablesAreWrittenWholeBlockByBlock) {
  struct Case {
    std::size_t records;
    std::size_t block;
  };
  // Each case exercises a different way the last block can fall: partial, full, shorter than one
  // block, or a block per record.
  const Case cases[] = {
      {23, 5},  // four full blocks and a partial one
      {20, 5},  // full blocks only
      {4, 5},   // less than one block
      {3, 1},   // a block per record
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.records << " records in blocks of " << c.block);
    testsupport::TempDir dir;
    const std::string path = dir / "recording.h5";
    std::vector<RecordingDataPoint> recs;
    // Times and counts both follow from the index, so any record that is missing, repeated or out
    // of order shows up in the loop below.
    for (std::uint32_t i = 0; i < c.records; ++i) recs.push_back({1700000000000 + 10 * i, 7 * i + 1});
    WriteGroupOne(path, recs);
    ExportFile(path, c.block);
    const std::string text = testsupport::ReadFile(dir / "recording.json");
    // Parsing without exceptions marks invalid text as discarded. On failure, the last 200
    // characters are shown, which is where a bad final block would appear.
    const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(doc.is_discarded()) << text.substr(text.size() > 200 ? text.size() - 200 : 0);
    const auto& data = doc["1"]["data"];
    ASSERT_EQ(data.size(), c.records);
    for (std::uint32_t i = 0; i < c.records; ++i) {
      EXPECT_EQ(data[i]["time"].get<std::int64_t>(), 1700000000000 + 10 * i) << i;
      EXPECT_EQ(data[i]["counts"].get<std::uint32_t>(), 7 * i + 1) << i;
    }
  }
}

// The export's bits are 0666 narrowed by the process's file-creation mask.
TEST(RecordingJSON, FileModeFollowsTheMask) {
  // Mask 022 should give 0644 and mask 077 should give 0600.
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    testsupport::TempDir dir;
    const std::string path = dir / "recording.h5";
    WriteGroupOne(path, {{1, 2}});
    // The mask is changed only around the export and restored straight after, so later tests see
    // the process's own mask.
    const mode_t old = ::umask(mask);
    ExportFile(path);
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "recording.json").c_str(), &st), 0);
    // 07777 keeps the permission and special bits and drops the file-type bits of st_mode.
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
  }
}

}  // namespace
