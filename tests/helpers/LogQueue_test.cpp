#include "helpers/LogQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.hpp"
#include "support/LogCapture.hpp"

namespace {

using namespace std::chrono_literals;
using helpers::LogQueue;

// The queue's output: records the lines it is given; while held it stalls
// the writer as a disk that stopped answering would.
class SlowSink {
 public:
  void Write(std::string_view line) {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.wait(lock, [this] { return !held_; });
    if (line == "boom\n") throw std::runtime_error("disk on fire");
    lines_.emplace_back(line);
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  int Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int entered_ = 0;
  std::vector<std::string> lines_;
};

// Line i, all of one length.
std::string Line(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "line %03d\n", i);
  return buf;
}

TEST(LogQueue, StalledWriterDropsAndCountsWithoutHoldingTheCaller) {
  SlowSink sink;
  sink.Hold();
  // Room for ten lines.
  LogQueue q([&](std::string_view l) { sink.Write(l); }, {}, 10 * Line(0).size());
  ASSERT_TRUE(q.Push(Line(0)));
  ASSERT_TRUE(testsupport::Eventually([&] { return sink.Entered() == 1; }));  // the writer is stuck on line 0

  // Every call returns at once although nothing is written meanwhile.
  int accepted = 0;
  for (int i = 1; i <= 50; ++i) accepted += q.Push(Line(i)) ? 1 : 0;
  EXPECT_EQ(accepted, 10);
  EXPECT_EQ(q.Dropped(), 40u);
  EXPECT_FALSE(q.Flush(10ms));

  sink.Release();
  ASSERT_TRUE(q.Flush(10s));
  // What was taken is written in order; the count of what was not follows it.
  ASSERT_TRUE(testsupport::Eventually([&] { return sink.Lines().size() == 12; }));
  const auto lines = sink.Lines();
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(lines[static_cast<std::size_t>(i)], Line(i));
  EXPECT_TRUE(lines[11].ends_with(" WARN log writer fell behind, lines dropped count=40\n")) << lines[11];

  // Room again: lines go through, and nothing more is reported.
  EXPECT_TRUE(q.Push(Line(51)));
  q.Stop();
  EXPECT_EQ(sink.Lines().size(), 13u);
  EXPECT_EQ(sink.Lines().back(), Line(51));
}

TEST(LogQueue, StopWritesEveryLineInEachProducersOrder) {
  std::mutex mu;
  std::vector<std::string> out;
  LogQueue q([&](std::string_view l) {
    std::lock_guard lock(mu);
    out.emplace_back(l);
  });
  constexpr int kThreads = 4, kLines = 2000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&q, t] {
      for (int i = 0; i < kLines; ++i) EXPECT_TRUE(q.Push(std::to_string(t) + " " + std::to_string(i) + "\n"));
    });
  }
  for (auto& p : producers) p.join();
  q.Stop();

  ASSERT_EQ(out.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& l : out) {
    const int t = std::stoi(l);
    EXPECT_EQ(std::stoi(l.substr(l.find(' ') + 1)), next[static_cast<std::size_t>(t)]++) << l;
  }
  // A stopped queue starts again with the next line.
  EXPECT_TRUE(q.Push("again\n"));
  EXPECT_TRUE(q.Flush(10s));
  std::lock_guard lock(mu);
  EXPECT_EQ(out.back(), "again\n");
}

TEST(LogQueue, IdleWorkRunsOnTheQueueThreadBetweenLines) {
  std::atomic<int> pieces{0};
  std::atomic<bool> elsewhere{false};
  const auto caller = std::this_thread::get_id();
  LogQueue q([](std::string_view) {},
             [&] {
               elsewhere = elsewhere || std::this_thread::get_id() == caller;
               return ++pieces < 3;  // three pieces of work
             });
  q.Wake();
  ASSERT_TRUE(testsupport::Eventually([&] { return pieces.load() == 3; }));
  q.Stop();
  EXPECT_EQ(pieces.load(), 3);
  EXPECT_FALSE(elsewhere.load());
}

TEST(LogQueue, AFailingWriteIsLoggedAndTheThreadGoesOn) {
  SlowSink sink;
  testsupport::LogCapture logs;  // the failure's own line comes back through the process logger
  LogQueue q([&](std::string_view l) { sink.Write(l); });
  EXPECT_TRUE(q.Push("boom\n"));
  EXPECT_TRUE(q.Push("after\n"));
  ASSERT_TRUE(q.Flush(10s));
  q.Stop();
  EXPECT_EQ(sink.Lines(), std::vector<std::string>{"after\n"});
  EXPECT_EQ(logs.Count("panic recovered in log.write panic=\"disk on fire\""), 1u) << logs.Lines().at(0);
}

}  // namespace
