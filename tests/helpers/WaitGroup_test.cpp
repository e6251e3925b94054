/*
 * Tests WaitGroup, whose Go starts named tasks and whose Wait and destructor block until they end;
 * a task's exception is logged as a recovered panic and does not stop the wait. Also tests
 * SleepFor, which returns true after a full sleep and false at once when stop is requested, even
 * for a zero length.
 */
#include "helpers/WaitGroup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <stop_token>

#include "helpers/Sleep.hpp"
#include "support/LogCapture.hpp"

namespace {

using namespace std::chrono_literals;

TEST(WaitGroup, WaitSurvivesAFailingTask) {
  testsupport::LogCapture logs;
  helpers::WaitGroup g;
  std::atomic<int> ran{0};
  g.Go("test.ok", [&] { ++ran; });
  g.Go("test.fail", [&] {
    ++ran;
    throw std::runtime_error("boom");
  });
  g.Wait();
  EXPECT_EQ(ran.load(), 2);
  bool caught = false;
  for (const auto& l : logs.Lines()) caught |= l.find("panic recovered in test.fail") != l.npos;
  EXPECT_TRUE(caught);
}

TEST(WaitGroup, DestructionWaitsForTheTasks) {
  std::atomic<bool> ended{false};
  {
    helpers::WaitGroup g;
    g.Go("test.slow", [&] {
      // A default stop_token can never be stopped, so this is a plain 20 ms sleep that the
      // destructor must outlast.
      helpers::SleepFor(20ms, std::stop_token());
      ended = true;
    });
  }
  EXPECT_TRUE(ended.load());
}

TEST(SleepFor, GivesWayToStop) {
  std::stop_source stop;
  EXPECT_TRUE(helpers::SleepFor(0ms, stop.get_token()));
  EXPECT_TRUE(helpers::SleepFor(1ms, stop.get_token()));
  stop.request_stop();
  EXPECT_FALSE(helpers::SleepFor(std::chrono::hours(1), stop.get_token()));
  EXPECT_FALSE(helpers::SleepFor(0ms, stop.get_token()));
}

}  // namespace
