// Writing a JSON document: the directory line on standard output, tab
// indentation without a final newline, mode 0600, no temporary left behind on
// any failure; and the ordering that keeps a late, older snapshot from
// replacing a newer document.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shared/SaveTempFile.hpp"
#include "support/FileSizeLimit.hpp"
#include "support/TempDir.hpp"
#include "support/TrimCounter.hpp"

namespace {

std::size_t Entries(const std::string& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace

TEST(SaveTempFile, WritesIndentedDocumentAndPrintsItsDirectory) {
  testsupport::TempDir dir;
  const std::string path = dir / "config.json";
  std::map<std::string, std::vector<int>> doc{{"b", {1, 2}}, {"a", {}}};

  testing::internal::CaptureStdout();
  helpers::Error e = shared::SaveTempFile(path, doc);
  const std::string out = testing::internal::GetCapturedStdout();

  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(out, dir.Path() + "\n");
  EXPECT_EQ(testsupport::ReadFile(path), "{\n\t\"a\": [],\n\t\"b\": [\n\t\t1,\n\t\t2\n\t]\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, mode_t{0600});
  EXPECT_EQ(Entries(dir.Path()), 1u);
}

TEST(SaveTempFile, FailuresLeaveTheOldDocument) {
  testsupport::TempDir dir;
  const std::string path = dir / "config.json";
  testsupport::WriteFile(path, "old");

  // A value that cannot be written (not a finite number).
  testing::internal::CaptureStdout();
  helpers::Error e = shared::SaveTempFile(path, std::vector<double>{1, NAN});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(e);
  EXPECT_EQ(out, dir.Path() + "\n");

  // A write that fails part-way is reported on standard output as well.
  testing::internal::CaptureStdout();
  {
    testsupport::FileSizeLimit limit(256);
    e = shared::SaveTempFile(path, std::vector<int>(1000, 7));
  }
  out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(e);
  EXPECT_EQ(out, dir.Path() + "\nError writing to temporary file: " + e.Text() + "\n");
  EXPECT_NE(e.Text().find("File too large"), std::string::npos) << e.Text();

  EXPECT_EQ(testsupport::ReadFile(path), "old");
  EXPECT_EQ(Entries(dir.Path()), 1u);
}

// The document's whole text is built in the saving thread's arena: a large
// one is followed by a trim, whether it reached the disk or not.
TEST(SaveTempFile, ALargeDocumentIsFollowedByATrim) {
  testsupport::TempDir dir;
  const std::string path = dir / "config.json";
  struct Case {
    const char* name;
    std::size_t chars;  // of the one string the document holds
    bool writeFails;
    int trims;
  };
  const Case cases[] = {
      {"small document", 1000, false, 0},
      {"large document", helpers::MemoryTrimmer::kLarge, false, 1},
      {"large document, failed write", helpers::MemoryTrimmer::kLarge, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TrimCounter trims;
    testing::internal::CaptureStdout();
    helpers::Error e;
    {
      std::optional<testsupport::FileSizeLimit> limit;
      if (c.writeFails) limit.emplace(256);
      e = shared::SaveTempFile(path, std::string(c.chars, 'x'));
    }
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(static_cast<bool>(e), c.writeFails) << e.Text();
    EXPECT_EQ(trims.TrimsAfterTheDelay(), c.trims);
  }
}

TEST(SaveOrder, AnOlderSnapshotNeverReplacesANewerOne) {
  shared::SaveOrder order;
  std::vector<std::string> steps;
  auto step = [&](std::string name, bool ok = true) {
    return [&steps, name, ok]() -> helpers::Error {
      steps.push_back(name);
      return ok ? helpers::Error() : helpers::Error("rename failed");
    };
  };
  const auto t1 = order.Take();
  const auto t2 = order.Take();
  const auto t3 = order.Take();
  const auto t4 = order.Take();

  struct Case {
    const char* path;
    shared::SaveOrder::Ticket ticket;
    bool ok;
    bool wantRan;
  };
  const Case cases[] = {
      {"doc", t2, true, true},  {"doc", t1, true, false},  // older than what the document holds: dropped
      {"bak", t1, true, true},                             // documents are ordered separately
      {"doc", t4, false, true},                            // runs, but its failure does not count
      {"doc", t3, true, true},                             // newer than what the document holds
      {"doc", t2, true, false},
  };
  for (const auto& c : cases) {
    bool ran = false;
    helpers::Error e = order.Commit(c.path, c.ticket, step(std::string(c.path) + std::to_string(c.ticket), c.ok), &ran);
    EXPECT_EQ(ran, c.wantRan) << c.path << " " << c.ticket;
    EXPECT_EQ(bool(e), c.wantRan && !c.ok);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"doc" + std::to_string(t2), "bak" + std::to_string(t1),
                                             "doc" + std::to_string(t4), "doc" + std::to_string(t3)}));
}
