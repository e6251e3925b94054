#include "helpers/LogLimiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.hpp"

namespace {

using namespace std::chrono_literals;
using helpers::LogLevel;
using helpers::LogLimiter;

// The part of a line after its date and time.
std::string Body(const std::string& line) {
  const std::size_t second = line.find(' ', line.find(' ') + 1);
  return line.substr(second + 1);
}

std::vector<std::string> Bodies(const testsupport::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& l : logs.Lines()) out.push_back(Body(l));
  return out;
}

class LogLimiterTest : public ::testing::Test {
 protected:
  testsupport::LogCapture logs;
  std::chrono::nanoseconds now{5s};
  LogLimiter::Clock clock = [this] { return now; };
};

TEST_F(LogLimiterTest, RepeatsHeldBackForASecondThenCounted) {
  LogLimiter lim(clock);
  for (int i = 0; i < 250; ++i) {  // 2.5 s of a line every 10 ms
    lim.Log(LogLevel::Warn, "Unexpected packet size", {{"got", 8}, {"expected", 16}});
    now += 10ms;
  }
  now += 2s;  // quiet: nothing held back since the last line
  lim.Log(LogLevel::Warn, "Unexpected packet size", {{"got", 8}, {"expected", 16}});
  EXPECT_EQ(Bodies(logs), (std::vector<std::string>{
                              "WARN Unexpected packet size got=8 expected=16\n",                // at 0 s
                              "WARN Unexpected packet size got=8 expected=16 suppressed=99\n",  // at 1 s
                              "WARN Unexpected packet size got=8 expected=16 suppressed=99\n",  // at 2 s
                              "WARN Unexpected packet size got=8 expected=16 suppressed=49\n",  // after the quiet
                          }));
}

TEST_F(LogLimiterTest, LinesAreToldApartByLevelAndFixedTextOnly) {
  struct Case {
    const char* name;
    LogLevel level;
    std::string msg;
    std::vector<helpers::LogAttr> attrs;
    bool sharesBudget;  // with the first line, Warn "Channel 1 has error status: 5" a=1
  };
  const std::vector<Case> cases = {
      {"another attribute value", LogLevel::Warn, "Channel 1 has error status: 5", {{"a", 2}}, true},
      {"another attribute key", LogLevel::Warn, "Channel 1 has error status: 5", {{"b", 1}}, true},
      {"one attribute more", LogLevel::Warn, "Channel 1 has error status: 5", {{"a", 1}, {"c", 1}}, true},
      {"other numbers in the text", LogLevel::Warn, "Channel 12 has error status: 255", {}, true},
      {"another level", LogLevel::Error, "Channel 1 has error status: 5", {{"a", 1}}, false},
      {"another text", LogLevel::Warn, "Channel 1 has warning status: 5", {{"a", 1}}, false},
      {"digits where text was", LogLevel::Warn, "Channel 1 has error status 5", {{"a", 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture fresh;
    LogLimiter lim(clock);
    lim.Log(LogLevel::Warn, "Channel 1 has error status: 5", {{"a", 1}});
    lim.Log(c.level, c.msg, std::span<const helpers::LogAttr>(c.attrs));
    EXPECT_EQ(fresh.Lines().size(), c.sharesBudget ? 1u : 2u);
    if (!c.sharesBudget) continue;
    // The line held back is counted in the next one, which shows its own text.
    now += 1s;
    lim.Log(c.level, c.msg, std::span<const helpers::LogAttr>(c.attrs));
    ASSERT_EQ(fresh.Lines().size(), 2u);
    EXPECT_NE(fresh.Lines()[1].find(c.msg), std::string::npos) << fresh.Lines()[1];
    EXPECT_TRUE(fresh.Lines()[1].ends_with(" suppressed=1\n")) << fresh.Lines()[1];
  }
}

TEST_F(LogLimiterTest, NamedKeysShareABudgetWhateverTheText) {
  LogLimiter lim(clock);
  lim.LogKeyed("api error", LogLevel::Error, "api error: no method foo");
  lim.LogKeyed("api error", LogLevel::Error, "api error: no method bar");
  lim.LogKeyed("api error", LogLevel::Warn, "api error: no method bar");  // another level
  lim.Log(LogLevel::Error, "api error");                                  // a message, not the named key
  now += 1s;
  lim.LogKeyed("api error", LogLevel::Error, "api error: no method baz");
  EXPECT_EQ(Bodies(logs), (std::vector<std::string>{
                              "ERROR api error: no method foo\n",
                              "WARN api error: no method bar\n",
                              "ERROR api error\n",
                              "ERROR api error: no method baz suppressed=1\n",
                          }));
}

TEST_F(LogLimiterTest, MemoryBoundedByCapacity) {
  LogLimiter lim(clock, /*capacity=*/2);
  lim.Log(LogLevel::Info, "a");
  now += 1ms;
  lim.Log(LogLevel::Info, "b");
  now += 1ms;
  lim.Log(LogLevel::Info, "b");  // held back
  lim.Log(LogLevel::Info, "c");  // no room, "a" and "b" are within their second: the spare line
  lim.Log(LogLevel::Info, "d");  // the spare line is spent: held back
  lim.Log(LogLevel::Info, "a");  // still held back
  now += 1s;
  lim.Log(LogLevel::Info, "e");  // takes the place of "a", written longest ago
  lim.Log(LogLevel::Info, "a");  // forgotten, so written again; takes the place of "b"
  // No room: the spare line. It carries the count of what the spare budget
  // held back ("d"), named apart from a count of its own message's repeats.
  lim.Log(LogLevel::Info, "f");
  EXPECT_EQ(Bodies(logs), (std::vector<std::string>{"INFO a\n", "INFO b\n", "INFO c\n", "INFO e\n", "INFO a\n",
                                                    "INFO f overflowSuppressed=1\n"}));
}

// A source that makes up a new text for every line (a name or a value it was
// sent) cannot write more than the capacity and one line per interval.
TEST_F(LogLimiterTest, NewTextsBeyondTheCapacityShareOneLineASecond) {
  constexpr std::size_t kCapacity = 16;
  LogLimiter lim(clock, kCapacity);
  for (int second = 0; second < 3; ++second) {
    const std::size_t before = logs.Lines().size();
    for (int i = 0; i < 1000; ++i) {
      const std::string name{static_cast<char>('a' + i % 26), static_cast<char>('a' + i / 26 % 26)};
      lim.Log(LogLevel::Error, "no such method " + name);
      now += 1ms;
    }
    const std::size_t written = logs.Lines().size() - before;
    EXPECT_GT(written, kCapacity) << "second " << second;
    EXPECT_LE(written, kCapacity + 1) << "second " << second;
  }
}

TEST_F(LogLimiterTest, DebugRecordsNeitherWrittenNorCounted) {
  LogLimiter lim(clock);
  lim.Log(LogLevel::Debug, "d");
  lim.Log(LogLevel::Debug, "d");
  EXPECT_TRUE(logs.Lines().empty());
}

// Every record is either written or counted in the next written line, also
// when several threads log the same line at once.
TEST(LogLimiter, ConcurrentCallsAllAccountedFor) {
  testsupport::LogCapture logs;
  std::atomic<std::int64_t> now{0};
  LogLimiter lim([&now] { return std::chrono::nanoseconds(now.load()); });
  constexpr int kThreads = 4, kPerThread = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        lim.Log(LogLevel::Error, "flood");
        now.fetch_add(1000);  // 1 µs per call
      }
    });
  }
  for (auto& t : threads) t.join();
  now.fetch_add(std::chrono::nanoseconds(2s).count());
  lim.Log(LogLevel::Error, "flood");  // carries what the last second held back

  std::int64_t total = 0;
  for (const auto& l : logs.Lines()) {
    ++total;
    const auto at = l.find(" suppressed=");
    if (at != std::string::npos) total += std::stoll(l.substr(at + 12));
  }
  EXPECT_EQ(total, kThreads * kPerThread + 1);
  EXPECT_EQ(logs.Lines().size(), 2u);  // 20 ms of clock: the first line, and the last with the count
}

}  // namespace
