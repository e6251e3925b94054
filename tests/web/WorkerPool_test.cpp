#include "web/WorkerPool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "support/Eventually.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

// A gate that tasks wait at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A pool on a clock that only the test moves; the checks it asks for are
// recorded and run by the test.
class WorkerPoolTest : public ::testing::Test {
 protected:
  void Make(web::WorkerPool::Limits limits) {
    limits.spin = 0us;
    pool_ = std::make_unique<web::WorkerPool>(
        limits,
        [this](std::chrono::nanoseconds at) {
          std::lock_guard lk(mu_);
          asked_.push_back(at);
        },
        [this] { return std::chrono::nanoseconds(now_.load()); });
  }
  void TearDown() override {
    gate_.Open();
    pool_.reset();
  }
  void Advance(std::chrono::nanoseconds d) { now_ += d.count(); }
  std::chrono::nanoseconds Now() const { return std::chrono::nanoseconds(now_.load()); }
  std::chrono::nanoseconds LastAsked() {
    std::lock_guard lk(mu_);
    return asked_.empty() ? 0ns : asked_.back();
  }
  // Whether a check at `at` was asked for. Threads that ask at once may
  // record in either order; the server keeps the earliest.
  bool Asked(std::chrono::nanoseconds at) {
    std::lock_guard lk(mu_);
    return std::find(asked_.begin(), asked_.end(), at) != asked_.end();
  }
  // Posts a task that holds its thread until the gate opens.
  void PostBlocker() {
    ASSERT_TRUE(pool_->Post([this] {
      ++started_;
      gate_.Pass();
      ++done_;
    }));
  }
  // Once every thread runs a task: moves the clock past the threshold and
  // checks, which adds one thread while tasks wait and the limit allows.
  void GrowOnce(std::chrono::milliseconds threshold) {
    ASSERT_TRUE(Eventually([&] { return pool_->Busy() == pool_->Threads(); }));
    Advance(threshold);
    pool_->Check();
  }
  void PostShort() {
    ASSERT_TRUE(pool_->Post([this] {
      ++started_;
      ++done_;
    }));
  }

  std::atomic<std::int64_t> now_{1'000'000'000};
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> asked_;
  Gate gate_;
  std::atomic<int> started_{0};
  std::atomic<int> done_{0};
  std::unique_ptr<web::WorkerPool> pool_;
};

TEST_F(WorkerPoolTest, ShortTasksQueuedBehindABusyCoreNeverGrowThePool) {
  Make({.coreThreads = 1, .maxThreads = 8, .growAfter = 50ms});
  EXPECT_EQ(pool_->Threads(), 1u);
  PostBlocker();
  // A thread counts as busy from the moment it takes a task, a little before
  // the task starts.
  ASSERT_TRUE(Eventually([&] { return pool_->Busy() == 1 && started_.load() == 1; }));
  for (int i = 0; i < 20; ++i) PostShort();
  // Not yet busy for the threshold: checks find nothing to do.
  Advance(49ms);
  pool_->Check();
  pool_->Check();
  EXPECT_EQ(pool_->Threads(), 1u);
  EXPECT_EQ(started_.load(), 1);
  gate_.Open();
  ASSERT_TRUE(Eventually([&] { return done_.load() == 21; }));
  EXPECT_EQ(pool_->Threads(), 1u);
}

TEST_F(WorkerPoolTest, AThreadIsAddedOnlyWhenEveryThreadHasBlockedForTheThreshold) {
  Make({.coreThreads = 1, .maxThreads = 8, .growAfter = 50ms});
  const auto start = Now();
  PostBlocker();
  ASSERT_TRUE(Eventually([&] { return pool_->Busy() == 1; }));
  PostShort();
  // The pool asks to be checked when the blocked task has run for the threshold.
  EXPECT_EQ(LastAsked(), start + 50ms);
  Advance(49ms);
  pool_->Check();
  EXPECT_EQ(pool_->Threads(), 1u);
  Advance(1ms);
  pool_->Check();
  EXPECT_EQ(pool_->Threads(), 2u);
  ASSERT_TRUE(Eventually([&] { return done_.load() == 1; }));  // the short task ran beside the blocked one
  // Its thread counts as busy until the task has returned.
  EXPECT_TRUE(Eventually([&] { return pool_->Busy() == 1u; })) << pool_->Busy();
}

TEST_F(WorkerPoolTest, GrowthStopsAtTheHardLimitAndTasksWaitInTheQueue) {
  Make({.coreThreads = 1, .maxThreads = 3, .growAfter = 50ms});
  for (int i = 0; i < 5; ++i) PostBlocker();
  GrowOnce(50ms);
  ASSERT_TRUE(Eventually([&] { return pool_->Busy() == 2; }));
  // Tasks still wait: the added thread, blocked too, asks for the next check
  // (after it has taken its task, so it may come just after Busy() moved).
  EXPECT_TRUE(Eventually([&] { return Asked(Now() + 50ms); })) << LastAsked().count();
  for (int round = 0; round < 5; ++round) GrowOnce(50ms);
  ASSERT_TRUE(Eventually([&] { return pool_->Busy() == 3 && started_.load() == 3; }));
  EXPECT_EQ(pool_->Threads(), 3u);
  EXPECT_EQ(started_.load(), 3);
  gate_.Open();
  ASSERT_TRUE(Eventually([&] { return done_.load() == 5; }));
}

TEST_F(WorkerPoolTest, AFullQueueRefusesWithoutWaiting) {
  Make({.coreThreads = 1, .maxThreads = 1, .maxQueued = 2});
  PostBlocker();
  ASSERT_TRUE(Eventually([&] { return pool_->Busy() == 1; }));
  EXPECT_TRUE(pool_->Post([] {}));
  EXPECT_TRUE(pool_->Post([] {}));
  EXPECT_FALSE(pool_->Post([] {}));
}

TEST_F(WorkerPoolTest, AddedThreadsEndAfterTheIdleTimeTheCoreStays) {
  Make({.coreThreads = 2, .maxThreads = 8, .growAfter = 50ms, .idleExit = 30s});
  for (int i = 0; i < 4; ++i) PostBlocker();
  for (int round = 0; round < 2; ++round) GrowOnce(50ms);
  ASSERT_TRUE(Eventually([&] { return pool_->Busy() == 4; }));
  ASSERT_EQ(pool_->Threads(), 4u);
  gate_.Open();
  ASSERT_TRUE(Eventually([&] { return done_.load() == 4; }));
  ASSERT_TRUE(Eventually([&] { return pool_->Busy() == 0; }));
  // The pool asked for the check that ends the added threads.
  const auto idleFrom = Now();
  EXPECT_TRUE(Eventually([&] { return Asked(idleFrom + 30s); })) << LastAsked().count();
  Advance(30s - 1ms);
  pool_->Check();
  EXPECT_EQ(pool_->Threads(), 4u);
  Advance(1ms);
  pool_->Check();
  ASSERT_TRUE(Eventually([&] { return pool_->Threads() == 2; }));
  Advance(1h);
  pool_->Check();
  EXPECT_EQ(pool_->Threads(), 2u);
  // The core still serves.
  PostShort();
  ASSERT_TRUE(Eventually([&] { return done_.load() == 5; }));
}

// Slow-lane tasks never take the threads kept for quick ones: beyond their
// share they wait in their queue, and quick tasks still find a thread, even
// posted after them.
TEST_F(WorkerPoolTest, TheSlowLaneLeavesThreadsForQuickTasks) {
  Make({.coreThreads = 1, .maxThreads = 3, .slowThreads = 2, .growAfter = 50ms});
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool_->Post(
        [this] {
          ++started_;
          gate_.Pass();
          ++done_;
        },
        /*slow=*/true));
  }
  GrowOnce(50ms);
  ASSERT_TRUE(Eventually([&] { return pool_->SlowBusy() == 2; }));
  // Both slow ones block: no thread is added for the slow tasks that wait.
  Advance(50ms);
  pool_->Check();
  EXPECT_EQ(pool_->Threads(), 2u);
  PostShort();
  GrowOnce(50ms);  // the quick task waits behind two busy threads: one more
  ASSERT_TRUE(Eventually([&] { return done_.load() == 1; }));
  EXPECT_EQ(pool_->Threads(), 3u);
  EXPECT_EQ(pool_->SlowBusy(), 2u);
  EXPECT_EQ(started_.load(), 3);  // two slow ones and the quick one
  gate_.Open();
  ASSERT_TRUE(Eventually([&] { return done_.load() == 5; }));
  EXPECT_TRUE(Eventually([&] { return pool_->SlowBusy() == 0u; })) << pool_->SlowBusy();
}

// With spinning on, an idle thread that has stopped spinning (its spins
// found nothing) sleeps at once and must still be woken by every task, and
// one that spins must take tasks without being woken: tasks posted one at a
// time, far apart and close together, all run.
TEST(WorkerPoolSpinTest, TasksPostedOneAtATimeAllRunWhetherTheThreadSpinsOrSleeps) {
  web::WorkerPool::Limits limits;
  limits.spin = 50us;
  web::WorkerPool pool(limits);
  std::atomic<int> done{0};
  for (int i = 1; i <= 300; ++i) {
    ASSERT_TRUE(pool.Post([&] { ++done; }));
    ASSERT_TRUE(Eventually([&] { return done.load() == i; })) << "task " << i;
    if (i % 10 == 0) {
      // A gap far longer than a spin: the following spins find nothing.
      const auto until = std::chrono::steady_clock::now() + 300us;
      while (std::chrono::steady_clock::now() < until) {
      }
    }
  }
  // A burst after the thread has gone to sleeping at once.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.Post([&] { ++done; }));
  EXPECT_TRUE(Eventually([&] { return done.load() == 400; }));
}

}  // namespace
