/*
 * Tests helpers::GetPaths, which fills a set of paths from a config, log and temp directory,
 * creates the directories and returns the set beside an error. The tests expect RUNPATH and STATIC
 * fixed relative to ".". The data directories are built by joining a name onto the temp directory
 * with a plain "/". Directories are created with mode 0777 filtered by the umask, and ones that
 * already exist are accepted. The call stops at the first failed creation with a message naming
 * the path and the system's reason, yet still returns the whole set filled in.
 */
#include "helpers/Paths.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/TempDir.hpp"

namespace fs = std::filesystem;

namespace {

// fs::is_directory gives false for a missing path rather than throwing, so a directory that was
// never created simply fails the expectation.
bool IsDir(const std::string& p) { return fs::is_directory(p); }

}  // namespace

TEST(GetPaths, FillsAndCreatesTheSet) {
  testsupport::TempDir dir;
  const std::string cfg = dir / "cfg/nested/config";
  const std::string log = dir / "logs";
  const std::string tmp = dir / "data";

  // Fixing the umask at 022 makes the expected mode exactly 0755 whatever mask the process had. It
  // is put back right after the call so later tests see the old one.
  const mode_t mask = ::umask(022);
  auto [p, err] = helpers::GetPaths(cfg, log, tmp);
  ::umask(mask);
  ASSERT_FALSE(err) << err.Text();

  EXPECT_EQ(p.RUNPATH, ".");
  EXPECT_EQ(p.STATIC, "./static");
  EXPECT_EQ(p.CONFIG, cfg);
  EXPECT_EQ(p.LOG, log);
  EXPECT_EQ(p.TEMP, tmp);
  EXPECT_EQ(p.BACKUP, tmp + "/backups");
  EXPECT_EQ(p.UPLOAD, tmp + "/uploads");
  EXPECT_EQ(p.RECORDINGS, tmp + "/recordings");
  EXPECT_EQ(p.IVDATA, tmp + "/ivdata");
  EXPECT_EQ(p.TEMPERATURE, tmp + "/temperature");
  for (const auto* d : {&p.CONFIG, &p.LOG, &p.BACKUP, &p.UPLOAD, &p.RECORDINGS, &p.IVDATA, &p.TEMPERATURE}) {
    EXPECT_TRUE(IsDir(*d)) << *d;
    struct stat st {};
    ASSERT_EQ(::stat(d->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << *d;  // 0777 less the mask
  }

  // Existing directories are no failure.
  auto [again, err2] = helpers::GetPaths(cfg, log, tmp);
  EXPECT_FALSE(err2) << err2.Text();
}

TEST(GetPaths, TrailingSlashIsKeptAsGiven) {
  testsupport::TempDir dir;
  const std::string tmp = dir / "data/";
  auto [p, err] = helpers::GetPaths(dir / "cfg/", dir / "logs", tmp);
  ASSERT_FALSE(err) << err.Text();
  // The join adds "/" without trimming, so a temp of ".../data/" gives ".../data//uploads". The
  // doubled slash still names the real directory, as the check on data/temperature shows.
  EXPECT_EQ(p.UPLOAD, dir.Path() + "/data//uploads");
  EXPECT_EQ(p.TEMPERATURE, dir.Path() + "/data//temperature");
  EXPECT_EQ(p.CONFIG, dir.Path() + "/cfg/");
  EXPECT_TRUE(IsDir(p.UPLOAD));
  EXPECT_TRUE(IsDir(dir / "data/temperature"));
}

TEST(GetPaths, StopsAtTheFirstFailure) {
  testsupport::TempDir dir;
  const std::string tmp = dir / "data";
  fs::create_directories(tmp);
  // A regular file takes the uploads name, so creating that directory must fail, and the test
  // expects the error text to carry that exact path.
  testsupport::WriteFile(tmp + "/uploads", "a file where a directory belongs");

  auto [p, err] = helpers::GetPaths(dir / "cfg", dir / "logs", tmp);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "mkdir " + tmp + "/uploads: Not a directory");
  // The set is filled; what came before the failure exists, what came after does not.
  EXPECT_EQ(p.RECORDINGS, tmp + "/recordings");
  // CONFIG, LOG and BACKUP existing while RECORDINGS does not fixes the creation order around
  // UPLOAD.
  EXPECT_TRUE(IsDir(p.CONFIG));
  EXPECT_TRUE(IsDir(p.LOG));
  EXPECT_TRUE(IsDir(p.BACKUP));
  EXPECT_FALSE(fs::exists(p.RECORDINGS));

  // A file standing in for a parent fails too.
  testsupport::WriteFile(dir / "plain", "");
  // Here the parent of the config directory is a regular file, so the very first creation fails.
  auto [p2, err2] = helpers::GetPaths(dir / "plain/cfg", dir / "logs", tmp);
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.Text(), "mkdir " + (dir / "plain/cfg") + ": Not a directory");
}
