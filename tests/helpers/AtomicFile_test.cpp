// Whole-file replacement: the target holds either its old or its new
// content, the temporary file never stays behind, and the new file carries
// exactly the requested permission bits.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "helpers/AtomicFile.hpp"
#include "support/FileSizeLimit.hpp"
#include "support/TempDir.hpp"

namespace {

// Sorting makes the comparison independent of directory order, and a leftover temporary shows up
// as an extra name.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits of st_mode.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the process-wide umask for its scope and restores the previous one when destroyed, so it
// also affects files that other threads create meanwhile.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace

TEST(DirOf, CleansLikeAPathLibrary) {
  // Each parent is taken after lexical cleaning: "." parts vanish, ".." cancels the name before
  // it, ".." at the root stays at "/", and an empty path or a bare name gives ".".
  const struct {
    const char* path;
    const char* dir;
  } cases[] = {
      {"/x/config.json", "/x"},
      {"/data//config.json", "/data"},  // an option ending in "/" doubles the slash
      {"config.json", "."},
      {"/config.json", "/"},
      {"./cfg/./config.json", "cfg"},
      {"a/b/../config.json", "a"},
      {"../config.json", ".."},
      {"/../config.json", "/"},
      {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(helpers::DirOf(c.path), c.dir) << c.path;
}

TEST(AtomicFile, ReplacesWithExactModeAndLeavesNoTemporary) {
  // Under every mask the target must end up with 0600, not the 0644 of the file it replaced.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    UmaskGuard um(mask);
    testsupport::TempDir dir;
    const std::string target = dir / "doc.json";
    testsupport::WriteFile(target, "old");
    ::chmod(target.c_str(), 0644);

    // A false Error means success.
    ASSERT_FALSE(helpers::WriteFileAtomic(target, "new content", 0600));
    EXPECT_EQ(testsupport::ReadFile(target), "new content");
    EXPECT_EQ(ModeOf(target), mode_t{0600});
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"doc.json"});
  }
}

TEST(AtomicFile, FailuresKeepTheOldContentAndRemoveTheTemporary) {
  testsupport::TempDir dir;
  const std::string target = dir / "doc.json";
  testsupport::WriteFile(target, "old");

  {
    // The write itself fails part-way (the file may grow no further).
    testsupport::FileSizeLimit limit(64);
    helpers::Error e = helpers::WriteFileAtomic(target, std::string(4096, 'x'));
    ASSERT_TRUE(e);
    EXPECT_NE(e.Text().find("File too large"), std::string::npos) << e.Text();
  }
  // The size limit ended with its scope; the failed write left the old content in place and no
  // temporary behind.
  EXPECT_EQ(testsupport::ReadFile(target), "old");
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"doc.json"});

  // The rename fails: the target is a directory.
  const std::string sub = dir / "sub";
  std::filesystem::create_directory(sub);
  // Renaming a regular file onto a directory fails, so an error is expected, and the directory
  // listing shows that the temporary was still removed.
  EXPECT_TRUE(helpers::WriteFileAtomic(sub, "x"));
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"doc.json", "sub"}));

  // The temporary cannot be created: no such directory.
  helpers::Error e = helpers::WriteFileAtomic(dir / "missing/doc.json", "x");
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("No such file or directory"), std::string::npos) << e.Text();
}

TEST(AtomicFile, UncommittedTemporaryIsRemoved) {
  testsupport::TempDir dir;
  std::string temp;
  {
    // Create makes a temporary with the given prefix and suffix inside the directory; destroying
    // the object without a commit deletes that file.
    auto f = helpers::AtomicFile::Create(dir.Path(), "temp-", ".json");
    ASSERT_TRUE(f.Ok()) << f.Err().Text();
    temp = (*f)->TempPath();
    // rfind with position 0 can only match at the start, so this checks that the path begins with
    // the directory followed by "/temp-".
    EXPECT_EQ(temp.rfind(dir.Path() + "/temp-", 0), 0u) << temp;
    EXPECT_EQ(temp.substr(temp.size() - 5), ".json");
    ASSERT_FALSE((*f)->Write("partial"));
    EXPECT_TRUE(std::filesystem::exists(temp));
  }
  // The AtomicFile went out of scope without a commit, which deleted the partial file.
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_TRUE(Names(dir.Path()).empty());
}

TEST(FollowLinks, ChainsRelativeAndAbsolute) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "a/b");
  testsupport::WriteFile(dir / "a/b/doc.json", "{}");
  // A relative target is resolved against the directory holding the link (a/ here), and "abs"
  // points at this link, so resolving it follows two links; the dangling case shows that the
  // result is joined as text, not normalised.
  std::filesystem::create_symlink("b/doc.json", dir / "a/rel");  // relative to a/
  std::filesystem::create_symlink(dir / "a/rel", dir / "abs");   // absolute, to a link
  std::filesystem::create_symlink("../a/b/none.json", dir / "a/b/dangling");
  std::filesystem::create_symlink("loop2", dir / "loop1");
  std::filesystem::create_symlink("loop1", dir / "loop2");
  struct Case {
    std::string path;
    std::string want;  // empty: fails
  };
  const Case cases[] = {
      {dir / "a/b/doc.json", dir / "a/b/doc.json"},  // no link
      {dir / "missing.json", dir / "missing.json"},  // nothing there
      {dir / "a/rel", dir / "a/b/doc.json"},
      {dir / "abs", dir / "a/b/doc.json"},
      {dir / "a/b/dangling", dir / "a/b/../a/b/none.json"},  // the name the link gives; it need not exist
      {dir / "loop1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = helpers::FollowLinks(c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(got.Ok());
      // loop1 and loop2 point at each other, so resolution never ends and fails with the ELOOP
      // message.
      EXPECT_NE(got.Err().Text().find("Too many levels of symbolic links"), std::string::npos) << got.Err().Text();
    } else {
      ASSERT_TRUE(got.Ok()) << got.Err().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}
