/*
 * Checks the logger's line format and where records go. FormatLogLine lays out date, time, level,
 * message and key=value attributes, AppendLogValue quotes and escapes values that would break that
 * layout, and LogAttr renders numbers. SetLogSink chooses the output, with nullptr meaning
 * standard error; the fixture resets it after each test so no sink carries into the next. The last
 * test logs from eight threads through SetupLogging's file writer and parses the file back to show
 * that no record was split or reordered within its thread.
 */
#include "helpers/Log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "helpers/RotatingWriter.hpp"
#include "support/TempDir.hpp"

using helpers::FormatLogLine;
using helpers::LogAttr;
using helpers::LogLevel;

namespace {

// Collects the lines the logger hands out.
class CaptureSink : public helpers::LogSink {
 public:
  // The logger may call this from several threads, so the lock keeps lines_ consistent with Lines
  // reading it at the same time.
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Restores the default output after each test.
class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override { helpers::SetLogSink(nullptr); }
};

// Date, time and the blank after them take 20 characters, which is why records are compared from
// offset 20 on.
const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

}  // namespace

TEST(LogFormat, LineLayout) {
  // FormatLogLine adds no newline; a value with a blank is quoted, a bool is written as true, and
  // a negative number needs no quotes.
  EXPECT_EQ(FormatLogLine("2026/12/13", "13:45:39", LogLevel::Info, "udp server started",
                          {{"port", 5005}, {"sim", true}, {"dir", "/tmp/a b"}}),
            "2026/12/13 13:45:39 INFO udp server started port=5005 sim=true dir=\"/tmp/a b\"");
  EXPECT_EQ(FormatLogLine("2026/01/02", "03:04:05", LogLevel::Warn, "queue is full", {}),
            "2026/01/02 03:04:05 WARN queue is full");
  EXPECT_EQ(FormatLogLine("2026/01/02", "03:04:05", LogLevel::Error, "x", {{"n", -3}}),
            "2026/01/02 03:04:05 ERROR x n=-3");
}

TEST(LogFormat, ValueQuoting) {
  struct Case {
    std::string value;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"/tmp/halden/logs/server.log", "/tmp/halden/logs/server.log"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "back\\slash"},  // a backslash alone needs no quotes
      {"c:\\ d", "\"c:\\\\ d\""},      // but is escaped once quoted
      {"#0 run\n\tat main.cpp:12\n", "\"#0 run\\n\\tat main.cpp:12\\n\""},
      {"cr\rlf", "\"cr\\rlf\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x01", "\"\\x01\""},
      {"del\x7f", "\"del\\x7f\""},
      {"h\xc3\xa9llo", "h\xc3\xa9llo"},  // printable non-ASCII stays as it is
      {"\xce\xbc"
       "A",
       "\xce\xbc"
       "A"},                                        // µA
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},          // no-break space
      {"zw\xe2\x80\x8bsp", "\"zw\\u200bsp\""},      // zero-width space
      {"bad\xff", "\"bad\\xff\""},                  // invalid UTF-8
      {"cut\xe2\x82", "\"cut\\xe2\\x82\""},         // truncated sequence
      {"pu\xf3\xb0\x80\x80", "\"pu\\U000f0000\""},  // private-use plane
  };
  for (const auto& c : cases) {
    std::string out;
    helpers::AppendLogValue(out, c.value);
    EXPECT_EQ(out, c.written) << "value: " << c.value;
  }
}

TEST(LogFormat, NumberAttributesUseShortestForm) {
  // The float is written in its own shortest form rather than widened to double, and a uint8_t as
  // a number rather than a character.
  EXPECT_EQ(LogAttr("v", 143.06152f).value, "143.06152");
  EXPECT_EQ(LogAttr("v", 1e-05).value, "1e-05");
  EXPECT_EQ(LogAttr("v", 0.1).value, "0.1");
  EXPECT_EQ(LogAttr("v", std::uint8_t{7}).value, "7");
}

TEST_F(LoggerTest, DebugIsDroppedOthersWritten) {
  auto sink = std::make_shared<CaptureSink>();
  helpers::SetLogSink(sink);
  helpers::LogDebug("hidden");
  helpers::LogInfo("shown", {{"k", "v"}});
  helpers::LogWarn("careful");
  helpers::LogError("broken", {{"error", "no such file"}});
  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::vector<std::string> tails = {"INFO shown k=v\n", "WARN careful\n",
                                          "ERROR broken error=\"no such file\"\n"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_search(lines[i], kPrefix)) << lines[i];
    // Lines handed to the sink end in a newline, unlike the result of FormatLogLine.
    EXPECT_EQ(lines[i].substr(20), tails[i]);
  }
}

TEST_F(LoggerTest, StandardErrorBeforeSetup) {
  // With no sink set, records go to standard error in the same layout, each ending in a newline.
  helpers::SetLogSink(nullptr);
  ::testing::internal::CaptureStderr();
  helpers::LogWarn("early", {{"step", "config"}});
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} WARN early step=config\n)")))
      << out;
}

TEST_F(LoggerTest, ConcurrentRecordsStayWholeLines) {
  testsupport::TempDir dir;
  auto writer = helpers::SetupLogging(dir / "server.log");
  constexpr int kThreads = 8;
  constexpr int kRecords = 400;
  // A 300-byte payload makes each record long, so interleaved writes would show up as lines that
  // fail the regex.
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) helpers::LogInfo("rec", {{"t", t}, {"i", i}, {"p", payload}});
    });
  }
  for (auto& th : threads) th.join();
  // The sink is detached before Close so no record reaches the writer once it is closed; Close
  // must return a false value.
  helpers::SetLogSink(nullptr);
  ASSERT_FALSE(writer->Close());

  const std::string content = testsupport::ReadFile(dir / "server.log");
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} INFO rec t=(\d) i=(\d+) p=x{300})");
  std::vector<int> perThread(kThreads, 0);
  std::size_t start = 0;
  int total = 0;
  while (start < content.size()) {
    const auto nl = content.find('\n', start);
    // Every record, the last included, must end in a newline.
    ASSERT_NE(nl, std::string::npos) << "unterminated last line";
    std::smatch m;
    const std::string l = content.substr(start, nl - start);
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    const int t = std::stoi(m[1]);
    // Each thread's records arrive complete and in its own order.
    EXPECT_EQ(std::stoi(m[2]), perThread[t]++);
    ++total;
    start = nl + 1;
  }
  EXPECT_EQ(total, kThreads * kRecords);
}
