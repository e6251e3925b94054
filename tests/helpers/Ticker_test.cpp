#include "helpers/Ticker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "support/ManualClock.hpp"

namespace {

using namespace std::chrono_literals;

// One pass over a timeline: at each step the clock moves on, then the ticker
// is polled; the expected answers encode "one tick per second, at most one
// held pending, the grid fixed at creation".
TEST(Ticker, OneTickPerSecondAtMostOnePending) {
  struct Step {
    std::chrono::milliseconds advance;
    bool tick;
  };
  const std::vector<Step> steps = {
      {0ms, false},                    // just created
      {999ms, false},                  // t = 0.999
      {1ms, true},                     // t = 1.000: the first tick
      {0ms, false},                    // taken
      {500ms, false},                  // t = 1.5
      {600ms, true},                   // t = 2.1
      {3000ms, true},                  // t = 5.1: ticks at 3, 4, 5 -> only one held
      {0ms, false},   {899ms, false},  // t = 5.999: the grid stays at whole seconds
      {1ms, true},                     // t = 6.0
  };
  auto clock = std::make_shared<testsupport::ManualClock>();
  helpers::Ticker t(1s, clock->Monotonic());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    clock->Advance(steps[i].advance);
    EXPECT_EQ(t.TryTick(), steps[i].tick);
  }
}

TEST(Ticker, PendingTickWaitsUntilTaken) {
  auto clock = std::make_shared<testsupport::ManualClock>();
  helpers::Ticker t(1s, clock->Monotonic());
  clock->Advance(1h);
  EXPECT_TRUE(t.TryTick());
  EXPECT_FALSE(t.TryTick());
}

TEST(Ticker, ClockSteppingBackGivesNoTick) {
  auto clock = std::make_shared<testsupport::ManualClock>();
  helpers::Ticker t(1s, clock->Monotonic());
  clock->Advance(-10s);
  EXPECT_FALSE(t.TryTick());
  clock->Advance(11s);
  EXPECT_TRUE(t.TryTick());
}

// Many pollers racing for one pending tick: exactly one of them gets it.
TEST(Ticker, ConcurrentPollersTakeEachTickOnce) {
  auto clock = std::make_shared<testsupport::ManualClock>();
  helpers::Ticker t(1s, clock->Monotonic());
  for (int round = 0; round < 50; ++round) {
    clock->Advance(1s);
    std::atomic<int> taken{0};
    std::vector<std::thread> ths;
    for (int i = 0; i < 4; ++i) {
      ths.emplace_back([&] {
        for (int k = 0; k < 100; ++k) {
          if (t.TryTick()) ++taken;
        }
      });
    }
    for (auto& th : ths) th.join();
    ASSERT_EQ(taken.load(), 1) << "round " << round;
  }
}

}  // namespace
