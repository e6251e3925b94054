// The debounce timer: re-arming replaces the pending action, stopping calls it
// off, and the process clock's timer thread runs due actions in due order.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/SafeTimer.hpp"
#include "support/ManualClock.hpp"

using namespace std::chrono_literals;

TEST(SafeTimer, ResetMovesTheActionAndStopCallsItOff) {
  auto clock = std::make_shared<testsupport::ManualClock>();
  shared::SafeTimer timer(clock);
  std::vector<std::string> ran;

  timer.AfterFunc(3s, [&] { ran.push_back("a"); });
  clock->Advance(1s);
  timer.Reset(3s, [&] { ran.push_back("b"); });  // now due at 4 s
  clock->Advance(2500ms);                        // 3.5 s: "a" would have run
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(clock->Pending(), 1u);
  clock->Advance(500ms);
  EXPECT_EQ(ran, std::vector<std::string>{"b"});
  EXPECT_NE(timer.Get(), nullptr);  // the handle stays until replaced or stopped
  EXPECT_FALSE(timer.Stop());       // already ran
  EXPECT_EQ(timer.Get(), nullptr);

  timer.AfterFunc(3s, [&] { ran.push_back("c"); });
  timer.AfterFunc(3s, [&] { ran.push_back("d"); });  // arming again stops "c"
  EXPECT_EQ(clock->Pending(), 1u);
  EXPECT_TRUE(timer.Stop());
  EXPECT_FALSE(timer.Stop());
  clock->Advance(1h);
  EXPECT_EQ(ran, std::vector<std::string>{"b"});
}

TEST(SafeTimer, DestructionCallsThePendingActionOff) {
  auto clock = std::make_shared<testsupport::ManualClock>();
  bool ran = false;
  {
    shared::SafeTimer timer(clock);
    timer.AfterFunc(1s, [&] { ran = true; });
  }
  clock->Advance(1h);
  EXPECT_FALSE(ran);
}

TEST(SystemClockTimers, RunDueOrderAndSkipStopped) {
  auto sched = helpers::SystemClock();
  std::mutex mu;
  std::condition_variable cv;
  bool firstStarted = false;
  bool release = false;
  std::vector<int> ran;
  auto record = [&](int n) {
    std::lock_guard lock(mu);
    ran.push_back(n);
    cv.notify_all();
  };

  // The first action holds the scheduler's thread, so the second cannot
  // start before it is stopped; the third is due after the second, so once
  // it ran the second's turn has passed.
  auto h1 = sched->AfterFunc(0ms, [&] {
    std::unique_lock lock(mu);
    firstStarted = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    ran.push_back(1);
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return firstStarted; }));
  }
  auto h2 = sched->AfterFunc(0ms, [&] { record(2); });
  auto h3 = sched->AfterFunc(1ms, [&] { record(3); });
  EXPECT_TRUE(h2->Stop());
  EXPECT_FALSE(h1->Stop());  // already running
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return ran.size() >= 2; }));
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}
