// The start of the count recorder after a run that ended without exporting
// its recording (a crash, a failed export): the records go to the JSON export
// before the file is emptied.

#include "caching/RecordingRecovery.hpp"

#include <gtest/gtest.h>
#include <hdf5_hl.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "caching/HDF5Context.hpp"
#include "caching/RecordingJSON.hpp"
#include "hdf5util/Handle.hpp"
#include "hdf5util/Library.hpp"
#include "support/FileSizeLimit.hpp"
#include "support/Hdf5Reader.hpp"
#include "support/LogCapture.hpp"
#include "support/TempDir.hpp"

namespace {

using caching::RecordingDataPoint;

// Rank -> records.
using Rows = std::map<std::uint32_t, std::vector<RecordingDataPoint>>;

// A recording file as the recorder leaves it at a flush: one group per rank
// (rack 1), its records appended.
void WriteRecording(const std::string& path, const Rows& rows) {
  // Declared before the file handle, so the handle closes before the lock is released. Every HDF5
  // call in this helper runs while the lock is held.
  hdf5util::Lock lock;
  // H5F_ACC_TRUNC replaces any file already at the path, so every call starts from an empty
  // recording.
  hdf5util::File file(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
  ASSERT_TRUE(file);
  for (const auto& [rank, recs] : rows) {
    const std::string name = std::to_string(rank);
    // InitGroup reports an error as a truthy value, so success is false here. The last schema
    // argument is the rank narrowed to uint8, which is why rank 3 later exports with cuId 3.
    ASSERT_FALSE(
        hdf5util::InitGroup(file.get(), name, caching::recordingGroupSchema(rank, 1, static_cast<std::uint8_t>(rank))));
    // A rank with no records still gets its group and empty table, as rank 3 and the "file without
    // records" case need.
    if (recs.empty()) continue;
    hdf5util::Group group(H5Gopen2(file.get(), name.c_str(), H5P_DEFAULT));
    hdf5util::Table table(H5PTopen(group.get(), "Data"));
    // Appends every record of the rank in one call; a negative return is a failure. An ASSERT here
    // only leaves this helper, not the calling test.
    ASSERT_GE(H5PTappend(table.get(), recs.size(), recs.data()), 0);
  }
}

// Directories are listed too, which lets a test see the `.tmp` directory it made. Sorting makes
// the result independent of iteration order.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class RecoveryTest : public ::testing::Test {
 protected:
  // The start: builds the recorder on the file at path_.
  void StartRecorder() {
    // The result is not kept, so each later check looks only at what the start left on disk.
    auto r = caching::NewHDF5Recording(path_, stack_);
    ASSERT_TRUE(r) << r.Err().Text();
  }
  // The file holds one empty group per configured channel.
  void ExpectEmptied() {
    testsupport::Hdf5Reader r(path_);
    ASSERT_TRUE(r.Ok());
    // Only the keys of `stack_` remain. Any group of a rank outside it, such as 3, is gone after a
    // start.
    EXPECT_EQ(r.Groups(), (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(r.Records<RecordingDataPoint>("1").empty());
    EXPECT_TRUE(r.Records<RecordingDataPoint>("2").empty());
  }

  testsupport::TempDir dir_;
  // Declared after `dir_`, so `dir_` is built first and this path can be derived from it.
  std::string path_ = dir_ / "recording.h5";
  std::string json_ = dir_ / "recording.json";
  caching::RecordingStack stack_{{1, {1, 1}}, {2, {1, 2}}};
  // Lives for the whole test, so counts add up across the cases of a loop.
  testsupport::LogCapture log_;
};

TEST_F(RecoveryTest, RowsWithoutAnExportAreSavedAsJSONThenTheFileIsEmptied) {
  // Rank 3 is not in `stack_` and has no records, yet it still appears in the export with an empty
  // `data` array.
  WriteRecording(path_, {{1, {{1000, 5}, {1010, 6}}}, {2, {{1000, 7}}}, {3, {}}});
  StartRecorder();
  // The copy a stop writes, with every row, also of a channel no longer configured.
  EXPECT_EQ(testsupport::ReadFile(json_),
            "{\n"
            "\t\"1\": {\n\t\t\"mcuId\": 1,\n\t\t\"cuId\": 1,\n\t\t\"rank\": 1,\n\t\t\"data\": [\n"
            "\t\t\t{\n\t\t\t\t\"time\": 1000,\n\t\t\t\t\"counts\": 5\n\t\t\t},\n"
            "\t\t\t{\n\t\t\t\t\"time\": 1010,\n\t\t\t\t\"counts\": 6\n\t\t\t}\n"
            "\t\t]\n\t},\n"
            "\t\"2\": {\n\t\t\"mcuId\": 1,\n\t\t\"cuId\": 2,\n\t\t\"rank\": 2,\n\t\t\"data\": [\n"
            "\t\t\t{\n\t\t\t\t\"time\": 1000,\n\t\t\t\t\"counts\": 7\n\t\t\t}\n"
            "\t\t]\n\t},\n"
            "\t\"3\": {\n\t\t\"mcuId\": 1,\n\t\t\"cuId\": 3,\n\t\t\"rank\": 3,\n\t\t\"data\": []\n\t}\n"
            "}");
  EXPECT_EQ(log_.Count("hdf5 recording: saved an interrupted recording as json"), 1u);
  ExpectEmptied();
}

// Starts after which nothing is exported: the file is emptied, an earlier
// export stays byte for byte.
TEST_F(RecoveryTest, NothingToSaveLeavesTheExportAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::string& h5, const std::string& json)> arrange;
    const char* json;  // the export afterwards; nullptr: none
  };
  // Every case below must end with the file emptied. In the first case the record in the file is
  // dropped without touching the existing export.
  const Case cases[] = {
      {"already exported by a stop",
       [](const std::string& h5, const std::string& json) {
         WriteRecording(h5, {{1, {{1000, 5}}}});
         testsupport::WriteFile(json, "exported");
       },
       "exported"},
      {"file without records",
       [](const std::string& h5, const std::string&) {
         WriteRecording(h5, {{1, {}}, {2, {}}});
       },
       nullptr},
      {"no file", [](const std::string&, const std::string&) {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are removed first so no case sees what the previous case left.
    std::filesystem::remove(path_);
    std::filesystem::remove(json_);
    c.arrange(path_, json_);
    StartRecorder();
    ExpectEmptied();
    if (c.json) {
      EXPECT_EQ(testsupport::ReadFile(json_), c.json);
    } else {
      EXPECT_FALSE(std::filesystem::exists(json_));
    }
  }
  // Counts lines from all three cases together, so any save logged in any case fails here.
  EXPECT_EQ(log_.Count("saved an interrupted recording"), 0u);
}

TEST_F(RecoveryTest, UnreadableFileIsLoggedAndReplaced) {
  // Two ways an old file fails to open: bytes that are not HDF5 at all, and a real recording
  // truncated to half its size.
  const std::pair<const char*, std::function<void(const std::string&)>> cases[] = {
      {"not an HDF5 file", [](const std::string& p) { testsupport::WriteFile(p, "not an hdf5 file"); }},
      {"cut short",
       [](const std::string& p) {
         std::vector<RecordingDataPoint> many(5000, RecordingDataPoint{1, 2});
         WriteRecording(p, {{1, many}});
         std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2);
       }},
  };
  for (const auto& [name, arrange] : cases) {
    SCOPED_TRACE(name);
    // `log_` keeps lines from earlier cases. Comparing against `before + 1` checks that each case
    // adds exactly one line.
    const std::size_t before = log_.Count("cannot be read");
    std::filesystem::remove(path_);
    arrange(path_);
    StartRecorder();
    EXPECT_EQ(log_.Count("hdf5 recording: the recording a previous run left cannot be read; it is replaced"),
              before + 1);
    ExpectEmptied();
    // An unreadable file yields no export; its records are lost with the replacement.
    EXPECT_FALSE(std::filesystem::exists(json_));
  }
}

TEST_F(RecoveryTest, FailedExportKeepsTheFileForTheNextStart) {
  WriteRecording(path_, {{1, {{1000, 5}, {1010, 6}}}});
  {
    // The limit ends with this block, so the second start below can write the export.
    testsupport::FileSizeLimit limit(64);  // the export cannot be written
    StartRecorder();
  }
  EXPECT_EQ(log_.Count("hdf5 recording: an interrupted recording could not be saved as json; its file is kept"), 1u);
  EXPECT_FALSE(std::filesystem::exists(json_));
  {
    // The file still holds both records because the export failed, so the next start can retry.
    testsupport::Hdf5Reader r(path_);
    EXPECT_EQ(r.Records<RecordingDataPoint>("1").size(), 2u);
  }
  // The next start has room again.
  StartRecorder();
  // The retried export holds the last record, time 1010, and afterwards the file is emptied.
  EXPECT_NE(testsupport::ReadFile(json_).find("\"time\": 1010"), std::string::npos);
  ExpectEmptied();
}

TEST_F(RecoveryTest, StartRemovesOnlyTheExportTemporaries) {
  // Only a decimal number between "-" and ".tmp" matches. 4294967295, the largest 32-bit unsigned
  // value, is removed, while 12345678901 in `kept` lies past it and stays.
  const std::vector<std::string> strays = {".recording.json-0.tmp", ".recording.json-4294967295.tmp"};
  const std::vector<std::string> kept = {
      ".recording.json-.tmp", ".recording.json-12345678901.tmp", ".recording.json-1x.tmp",
      "recording.json-1.tmp", ".recording.json-1.tmp.bak",       "temp-1.json",
      ".other.json-1.tmp",
  };
  for (const auto& n : strays) testsupport::WriteFile(dir_ / n, std::string(1000, 'x'));
  for (const auto& n : kept) testsupport::WriteFile(dir_ / n, "x");
  // A directory with a matching name is kept, since only files are removed.
  std::filesystem::create_directory(dir_ / ".recording.json-7.tmp");  // not a file we write
  StartRecorder();
  std::vector<std::string> expected = kept;
  expected.push_back(".recording.json-7.tmp");
  // The start itself creates `recording.h5`, so it joins the expected listing.
  expected.push_back("recording.h5");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(dir_.Path()), expected);
  // One line per removed file: two here.
  EXPECT_EQ(log_.Count("hdf5 recording: removed the temporary file of an interrupted export"), strays.size());
}

}  // namespace
