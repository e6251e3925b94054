#include "simulation/Ticker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include "support/ManualClock.hpp"

namespace {

using namespace std::chrono_literals;

TEST(SimTicker, StopEndsTheWait) {
  simulation::Ticker ticker(helpers::SystemClock(), std::chrono::hours(1));
  std::stop_source stop;
  bool ticked = true;
  std::thread waiter([&] { ticked = ticker.Wait(stop.get_token()); });
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(ticked);
  EXPECT_FALSE(ticker.Wait(stop.get_token()));
}

TEST(SimTicker, TicksKeepComing) {
  simulation::Ticker ticker(nullptr, 1ms);
  std::stop_source stop;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ticker.Wait(stop.get_token()));
}

// Ticks fall on the grid of the period from construction; one missed tick
// stays pending, the others are dropped.
TEST(SimTicker, OnePendingTickAndMissedTicksDropped) {
  auto clock = std::make_shared<testsupport::ManualClock>();
  simulation::Ticker ticker(clock, 10ms);
  std::stop_source stop;
  bool ticked = false;
  std::thread waiter([&] { ticked = ticker.Wait(stop.get_token()); });
  ASSERT_TRUE(clock->WaitSleeping(5s));
  EXPECT_EQ(clock->SleepLeft(), 10ms);
  clock->Advance(10ms);
  waiter.join();
  EXPECT_TRUE(ticked);

  clock->Advance(35ms);                        // at 45 ms: the ticks of 20, 30 and 40 ms fell unseen
  EXPECT_TRUE(ticker.Wait(stop.get_token()));  // one of them was kept
  waiter = std::thread([&] { ticked = ticker.Wait(stop.get_token()); });
  ASSERT_TRUE(clock->WaitSleeping(5s));
  EXPECT_EQ(clock->SleepLeft(), 5ms);  // the next one is 50 ms
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(ticked);
}

}  // namespace
