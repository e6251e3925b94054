/*
 * Exercises the outputs of shared::IVData. GenerateHDF5File writes one HDF5 group per channel that
 * has points, with attributes and a compound dataset, through a temporary file renamed into place.
 * shared::RemoveStrayIVTemps clears leftover temporaries, and ToBinary produces a little-endian
 * block. Files are read back with testsupport::Hdf5Reader, and each test works inside its own
 * testsupport::TempDir.
 */
#include "shared/IVDataHDF5.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "helpers/LittleEndian.hpp"
#include "shared/IVData.hpp"
#include "support/Hdf5Reader.hpp"
#include "support/TempDir.hpp"

namespace {

using shared::IVDataEntry;

// Mirrors the 12-byte compound record checked below, with BiasI at offset 0, MonitorV at 4 and
// Counts at 8, so Records can return rows as this struct.
struct IVRecord {
  float BiasI;
  float MonitorV;
  std::uint32_t Counts;
};

// A point of sweep `id` on `rank`: sweep 0..1 A in steps of 0.5 A, 100 sequences per step.
helpers::IVData Point(std::uint8_t id, std::uint32_t rank, float biasI, std::uint32_t counts, bool inverted = false) {
  // MonitorV is twice BiasI so stored voltages can be checked from the bias alone; for example,
  // BiasI 0.5 gives MonitorV 1.0.
  helpers::IVData p;
  p.ID = id;
  p.Inverted = inverted;
  p.Rank = rank;
  p.Counts = counts;
  p.MonitorV = biasI * 2;
  p.BiasI = biasI;
  p.IntSize = 100;
  p.BiasIStart = 0;
  p.BiasIStop = 1;
  p.BiasIStep = 0.5f;
  return p;
}

// Returns the sorted file names in dir; comparing the whole list shows that no temporary was left
// beside the export.
std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(IVExport, GroupsAttributesAndRecords) {
  testsupport::TempDir dir;
  shared::IVData iv;
  // Rank 30 gets a channel but no point, so it shows whether empty channels get a group.
  for (std::uint32_t rank : {12u, 13u, 24u, 30u}) iv.AddChannel(rank, 0, 1, 0.5f, 1, 100);
  iv.Find(12)->Add(Point(0, 12, 0, 5));  // the first sweep (id 0) is a real one
  iv.Find(12)->Add(Point(0, 12, 0.5f, 6));
  iv.Find(13)->Add(Point(3, 13, 1, 7, true));
  iv.Find(24)->Add(Point(4, 24, 0, 8));
  const std::string path = dir / "iv.h5";
  ASSERT_FALSE(iv.GenerateHDF5File(path));
  EXPECT_EQ(DirNames(dir.Path()), std::vector<std::string>{"iv.h5"});  // no temporary file left
  testsupport::Hdf5Reader r(path);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.Groups(), (std::vector<std::string>{"12", "13", "24"}));  // 30 has no points
  struct Ids {
    const char* group;
    double mcu, cu, inverted;
  } const ids[] = {{"12", 1, 12, 0}, {"13", 2, 1, 1}, {"24", 2, 12, 0}};
  for (const auto& c : ids) {
    SCOPED_TRACE(c.group);
    EXPECT_EQ(r.Attr(c.group, "rank"), std::make_pair(std::string("uint32"), std::stod(c.group)));
    EXPECT_EQ(r.Attr(c.group, "mcuId"), std::make_pair(std::string("uint8"), c.mcu));
    EXPECT_EQ(r.Attr(c.group, "cuId"), std::make_pair(std::string("uint8"), c.cu));
    EXPECT_EQ(r.Attr(c.group, "inverted"), std::make_pair(std::string("uint8"), c.inverted));
    // Each point has IntSize 100, yet the attribute reads 1000, so the export writes ten times the
    // stored value.
    EXPECT_EQ(r.Attr(c.group, "intSize"), std::make_pair(std::string("uint32"), 1000.0));
    EXPECT_EQ(r.Attr(c.group, "biasIStart"), std::make_pair(std::string("float"), 0.0));
    EXPECT_EQ(r.Attr(c.group, "biasIStop"), std::make_pair(std::string("float"), 1.0));
    EXPECT_EQ(r.Attr(c.group, "biasIStep"), std::make_pair(std::string("float"), 0.5));
  }
  const auto layout = r.Layout("12");
  ASSERT_TRUE(layout);
  // A 12-byte record with offsets 0, 4 and 8 means the records are packed with no padding.
  EXPECT_EQ(layout->recordSize, 12u);
  EXPECT_EQ(layout->members, (std::vector<testsupport::CompoundMember>{
                                 {"BiasI", 0, "float"}, {"MonitorV", 4, "float"}, {"Counts", 8, "uint32"}}));
  const auto recs = r.Records<IVRecord>("12");
  ASSERT_EQ(recs.size(), 2u);
  // The second record of rank 12 is the point at bias 0.5, stored after the one at 0.
  EXPECT_EQ(recs[1].BiasI, 0.5f);
  EXPECT_EQ(recs[1].MonitorV, 1.0f);
  EXPECT_EQ(recs[1].Counts, 6u);
}

TEST(IVExport, NoPointsGiveAFileWithoutGroupsAndASecondExportReplacesTheFirst) {
  testsupport::TempDir dir;
  shared::IVData iv;
  iv.AddChannel(1, 0, 1, 0.5f, 1, 10);
  const std::string path = dir / "iv.h5";
  iv.Find(1)->Add(Point(1, 1, 0, 5));
  ASSERT_FALSE(iv.GenerateHDF5File(path));
  shared::IVData empty;
  empty.AddChannel(1, 0, 1, 0.5f, 1, 10);
  // Exporting the pointless IVData to the same path replaces the first file rather than adding to
  // it, so the reader finds no group.
  ASSERT_FALSE(empty.GenerateHDF5File(path));
  testsupport::Hdf5Reader r(path);
  ASSERT_TRUE(r.Ok());
  EXPECT_TRUE(r.Groups().empty());
}

TEST(IVExport, FailureLeavesNothingUnderTheFinalName) {
  testsupport::TempDir dir;
  shared::IVData iv;
  iv.AddChannel(1, 0, 1, 0.5f, 1, 10);
  iv.Find(1)->Add(Point(1, 1, 0, 5));
  // The parent directory does not exist, so creating the file fails, and the error's own message
  // names that step.
  const helpers::Error err = iv.GenerateHDF5File(dir / "missing/iv.h5");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Own(), "create HDF5 file");
  // A directory at the final name: everything is written, the rename fails.
  std::filesystem::create_directory(dir / "iv.h5");
  // With a directory at the final name, the file is written but cannot be renamed over it.
  // Afterwards the directory is still there and no temporary is left.
  ASSERT_TRUE(iv.GenerateHDF5File(dir / "iv.h5"));
  EXPECT_EQ(DirNames(dir.Path()), std::vector<std::string>{"iv.h5"});
  EXPECT_TRUE(std::filesystem::is_directory(dir / "iv.h5"));
}

// The export's bits are 0666 narrowed by the process's file-creation mask,
// as for any file the program creates.
TEST(IVExport, FileModeFollowsTheMask) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    testsupport::TempDir dir;
    shared::IVData iv;
    iv.AddChannel(1, 0, 1, 0.5f, 1, 10);
    iv.Find(1)->Add(Point(1, 1, 0, 5));
    // umask is process-wide, so the old mask is restored right after the export, before any
    // assertion can end the loop early.
    const mode_t old = ::umask(mask);
    const helpers::Error err = iv.GenerateHDF5File(dir / "iv.h5");
    ::umask(old);
    ASSERT_FALSE(err) << err.Text();
    struct stat st {};
    ASSERT_EQ(::stat((dir / "iv.h5").c_str(), &st), 0);
    // 0666 with mask 022 gives 0644, and with mask 077 gives 0600.
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
  }
}

TEST(IVExport, StartRemovesOnlyExportTemporaries) {
  testsupport::TempDir dir;
  // These two names match the temporary pattern: a dot, "iv-", a decimal number that fits in 32
  // bits, then ".h5.tmp". 4294967295 is the largest such number.
  for (const char* n : {".iv-1.h5.tmp", ".iv-4294967295.h5.tmp"}) testsupport::WriteFile(dir / n, "partial");
  // These are kept: an empty number, a name without ".tmp", a number too large for 32 bits, an
  // unrelated name and a name without the leading dot.
  const std::vector<std::string> kept = {".iv-.h5.tmp", ".iv-1.h5", ".iv-12345678901.h5.tmp", "iv_2024.h5",
                                         "iv-1.h5.tmp"};
  for (const auto& n : kept) testsupport::WriteFile(dir / n, "x");
  // The result holds the full paths of the removed files in no order the test relies on, hence the
  // sort.
  auto removed = shared::RemoveStrayIVTemps(dir.Path());
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{dir / ".iv-1.h5.tmp", dir / ".iv-4294967295.h5.tmp"}));
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(DirNames(dir.Path()), expected);
}

TEST(IVExport, RawBlockLayout) {
  shared::IVData iv;
  iv.AddChannel(5, 0, 1, 0.5f, 1, 100);  // sweep 0 with 3 points
  iv.AddChannel(6, 0, 1, 0.5f, 1, 100);  // sweep 9 without points in range
  iv.AddChannel(7, 0, 1, 0.5f, 1, 100);  // never swept
  iv.Find(5)->Add(Point(0, 5, 0, 10));
  iv.Find(5)->Add(Point(0, 5, 0.5f, 11));
  iv.Find(5)->Add(Point(0, 5, 1, 12));
  iv.Find(6)->Add(Point(9, 6, 7, 1));  // outside the sweep: the sweep id is set, no point kept
  const auto block = iv.ToBinary();
  // Each swept channel writes a 28-byte header: an id byte, three zero bytes, rank, start, stop,
  // step, IntSize and point count. All BiasI floats follow, then all MonitorV floats, then all
  // counts as 32-bit values. That gives 28 plus 3 times 12, or 64 bytes, for rank 5, and rank 6
  // adds a bare 28-byte header; rank 7, never swept, is left out.
  ASSERT_EQ(block.size(), 64u + 28u);
  const std::uint8_t* p = block.data();
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[1] | p[2] | p[3], 0);
  EXPECT_EQ(helpers::le::GetU32(p + 4), 5u);
  EXPECT_EQ(helpers::le::GetF32(p + 8), 0.0f);
  EXPECT_EQ(helpers::le::GetF32(p + 12), 1.0f);
  EXPECT_EQ(helpers::le::GetF32(p + 16), 0.5f);
  EXPECT_EQ(helpers::le::GetU32(p + 20), 100u);  // sequences, not milliseconds
  EXPECT_EQ(helpers::le::GetU32(p + 24), 3u);
  EXPECT_EQ(helpers::le::GetF32(p + 28), 0.0f);
  EXPECT_EQ(helpers::le::GetF32(p + 32), 0.5f);
  EXPECT_EQ(helpers::le::GetF32(p + 36), 1.0f);
  // The MonitorV values 0, 1 and 2 are twice the bias values 0, 0.5 and 1 set by Point.
  EXPECT_EQ(helpers::le::GetF32(p + 40), 0.0f);
  EXPECT_EQ(helpers::le::GetF32(p + 44), 1.0f);
  EXPECT_EQ(helpers::le::GetF32(p + 48), 2.0f);
  EXPECT_EQ(helpers::le::GetU32(p + 52), 10u);
  EXPECT_EQ(helpers::le::GetU32(p + 56), 11u);
  EXPECT_EQ(helpers::le::GetU32(p + 60), 12u);
  const std::uint8_t* q = p + 64;
  // The second header belongs to rank 6: its sweep id 9 came from the dropped point, and its count
  // is 0.
  EXPECT_EQ(q[0], 9);
  EXPECT_EQ(q[1] | q[2] | q[3], 0);
  EXPECT_EQ(helpers::le::GetU32(q + 4), 6u);
  EXPECT_EQ(helpers::le::GetU32(q + 24), 0u);

  shared::IVData none;
  none.AddChannel(1, 0, 1, 0.5f, 1, 100);
  // With no channel swept, the block is empty rather than a bare header.
  EXPECT_TRUE(none.ToBinary().empty());
}

}  // namespace
