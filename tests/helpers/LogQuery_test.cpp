/*
 * Checks GetLastNLinesLOG, which reads a log file and returns its records split into date, time,
 * level and text, keeping the last count of them whose level is in the filter. The cases cover how
 * count and filter combine, the errors for negative counts, no match, a missing file and an
 * over-long line, and that lines written by FormatLogLine read back whole. Texts joins the four
 * fields with bars so a mismatch shows exactly where a line was split.
 */
#include "helpers/LogQuery.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "helpers/Log.hpp"
#include "support/TempDir.hpp"

using helpers::GetLastNLinesLOG;
using helpers::LogLine;

namespace {

// Its text "a b" keeps the blank: only date, time and level are split off, and the rest of the
// line is the text.
const LogLine kInfo{"2026/12/13", "13:45:39", "INFO", "a b"};
const LogLine kWarn{"2026/12/13", "13:45:40", "WARN", "queue is full port=5005"};

// An Info record whose message holds a blank, a line of two words, a Warn record.
const std::string kThreeLines =
    "2026/12/13 13:45:39 INFO a b\n"
    "two words\n"
    "2026/12/13 13:45:40 WARN queue is full port=5005\n";

std::vector<std::string> Texts(const std::vector<LogLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.Date + "|" + l.Time + "|" + l.Level + "|" + l.Text);
  return out;
}

}  // namespace

TEST(GetLastNLinesLOG, CountAndFilter) {
  testsupport::TempDir dir;
  const std::string path = dir / "server.log";
  testsupport::WriteFile(path, kThreeLines);

  using Filter = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::optional<std::int64_t> count;
    Filter filter;
    std::vector<LogLine> want;
    std::string err;
  };
  // The middle line "two words" has no date and time, so it is never returned, and a full read
  // gives only kInfo and kWarn. A count of 0 or none returns every record and drops the filter;
  // otherwise the result is the last count records whose level is listed, in file order, and it is
  // an error when none match.
  const std::vector<Case> cases = {
      {"count 1, INFO", 1, Filter{{"INFO"}}, {kInfo}, ""},
      {"count 0 ignores the filter", 0, Filter{{"INFO"}}, {kInfo, kWarn}, ""},
      {"no count ignores the filter", std::nullopt, Filter{{"WARN"}}, {kInfo, kWarn}, ""},
      {"count 1, no filter: the last", 1, std::nullopt, {kWarn}, ""},
      {"empty filter is no filter", 1, Filter{std::vector<std::string>{}}, {kWarn}, ""},
      {"more asked than there are", 10, Filter{{"WARN", "INFO"}}, {kInfo, kWarn}, ""},
      {"level is case-sensitive", 1, Filter{{"info"}}, {}, "no log entries with these conditions"},
      {"no ERROR lines", 3, Filter{{"ERROR"}}, {}, "no log entries with these conditions"},
      {"negative count", -1, std::nullopt, {}, "you should atleast return 1 or more lines"},
      {"negative count with filter", -5, Filter{{"INFO"}}, {}, "you should atleast return 1 or more lines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = GetLastNLinesLOG(path, c.count, c.filter);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.Err().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.Err().Text();
    EXPECT_EQ(Texts(*got), Texts(c.want));
  }
}

TEST(GetLastNLinesLOG, EmptyFile) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "server.log", "");
  // With count 0 an empty file is not an error, but asking for even one line is.
  auto all = GetLastNLinesLOG(dir / "server.log", 0, std::nullopt);
  ASSERT_TRUE(all.Ok());
  EXPECT_TRUE(all->empty());
  auto one = GetLastNLinesLOG(dir / "server.log", 1, std::nullopt);
  ASSERT_FALSE(one.Ok());
  EXPECT_EQ(one.Err().Text(), "no log entries with these conditions");
}

TEST(GetLastNLinesLOG, ReadsWhatTheLoggerWrites) {
  testsupport::TempDir dir;
  // The stack value holds a newline and a tab; the logger quotes and escapes it, so the record
  // stays on one line and is read back with the escapes in its text.
  const std::string line =
      helpers::FormatLogLine("2026/12/13", "13:45:39", helpers::LogLevel::Error, "panic recovered in cu-proxy.worker",
                             {{"stack", "main.cpp:12\n\tCUProxy.cpp:40"}, {"n", 3}});
  // A final line without its newline (still being written) is read as well;
  // a Windows line end is dropped; blanks inside the rest are kept.
  testsupport::WriteFile(dir / "server.log",
                         line + "\n2026/12/13 13:45:41 INFO two  blanks\r\n2026/12/13 13:45:42 WARN partial");
  auto got = GetLastNLinesLOG(dir / "server.log", std::nullopt, std::nullopt);
  ASSERT_TRUE(got.Ok()) << got.Err().Text();
  EXPECT_EQ(Texts(*got), (std::vector<std::string>{
                             "2026/12/13|13:45:39|ERROR|panic recovered in cu-proxy.worker "
                             "stack=\"main.cpp:12\\n\\tCUProxy.cpp:40\" n=3",
                             "2026/12/13|13:45:41|INFO|two  blanks",
                             "2026/12/13|13:45:42|WARN|partial",
                         }));
}

TEST(GetLastNLinesLOG, Failures) {
  testsupport::TempDir dir;
  auto missing = GetLastNLinesLOG(dir / "nothere.log", 1, std::nullopt);
  ASSERT_FALSE(missing.Ok());
  // The error names the path and carries the system's message for the failed open.
  EXPECT_EQ(missing.Err().Text(), "open " + (dir / "nothere.log") + ": No such file or directory");

  const std::string head = "2026/12/13 13:45:39 INFO ";
  const std::size_t limit = 64 * 1024;
  // A line of exactly 64 KiB is still read; one byte more ends the query.
  testsupport::WriteFile(dir / "edge.log", head + std::string(limit - head.size(), 'x') + "\n");
  auto edge = GetLastNLinesLOG(dir / "edge.log", 1, std::nullopt);
  ASSERT_TRUE(edge.Ok()) << edge.Err().Text();
  // Without its newline this line is exactly limit bytes: 25 of head and 65511 of text.
  EXPECT_EQ(edge->at(0).Text.size(), limit - head.size());

  // The over-long line sits between good records, before the last one, yet a query for only the
  // last record still fails, so every line of the file is measured against the limit.
  testsupport::WriteFile(dir / "long.log", kThreeLines + head + std::string(limit, 'x') + "\n" + kThreeLines);
  auto tooLong = GetLastNLinesLOG(dir / "long.log", 1, std::nullopt);
  ASSERT_FALSE(tooLong.Ok());
  EXPECT_EQ(tooLong.Err().Text(), "log line longer than 64 KiB");
}

TEST(LogLine, Json) {
  auto text = helpers::json::Encode(std::vector<LogLine>{{"2026/12/13", "13:45:39", "INFO", "a <b> & c"}});
  ASSERT_TRUE(text.Ok());
  EXPECT_EQ(*text, R"([{"date":"2026/12/13","time":"13:45:39","level":"INFO","text":"a \u003cb\u003e \u0026 c"}])");
}
