#include "simulation/Ticker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "simulation/TaskGroup.hpp"
#include "support/LogCapture.hpp"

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

TEST(SimTicker, SleepGivesWayToStop) {
  std::stop_source stop;
  EXPECT_TRUE(simulation::SleepFor(0ms, stop.get_token()));
  stop.request_stop();
  EXPECT_FALSE(simulation::SleepFor(std::chrono::hours(1), stop.get_token()));
}

TEST(SimTaskGroup, WaitSurvivesAFailingTask) {
  testsupport::LogCapture logs;
  simulation::TaskGroup g;
  std::atomic<int> ran{0};
  g.Go("simulation.test.ok", [&] { ++ran; });
  g.Go("simulation.test.fail", [&] {
    ++ran;
    throw std::runtime_error("boom");
  });
  g.Wait();
  EXPECT_EQ(ran.load(), 2);
  bool caught = false;
  for (const auto& l : logs.Lines()) caught |= l.find("panic recovered in simulation.test.fail") != l.npos;
  EXPECT_TRUE(caught);
}

}  // namespace
