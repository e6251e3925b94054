#include "simulation/Ticker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>


namespace {

using namespace std::chrono_literals;

TEST(SimTicker, StopEndsTheWait) {
  simulation::SteadyTicker ticker(std::chrono::hours(1));
  std::stop_source stop;
  bool ticked = true;
  std::thread waiter([&] { ticked = ticker.Wait(stop.get_token()); });
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(ticked);
  EXPECT_FALSE(ticker.Wait(stop.get_token()));
}

TEST(SimTicker, TicksKeepComing) {
  simulation::SteadyTicker ticker(1ms);
  std::stop_source stop;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ticker.Wait(stop.get_token()));
}

}  // namespace
