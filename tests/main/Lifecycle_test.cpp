/*
 * Tests the shutdown helpers. closeWithDeadline runs a close operation and returns false when a
 * deadline or a queued signal forces it off, printing the reason. FormatDuration renders durations
 * in h/m/s units, SignalDescription names signals, WaitForEvent returns the first signal or
 * listener error, and markFDsCloseOnExec flags open descriptors. Blocking closes come from
 * BlockingClose, so the test decides when each close ends. A ManualClock replaces real time, so
 * the one-minute deadline passes instantly.
 */
#include "main/Lifecycle.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/LogCapture.hpp"
#include "support/ManualClock.hpp"

namespace {

using namespace std::chrono_literals;

// A close operation that blocks until the test lets it go, and reports when
// it has started. Shared with the close task, which may outlive the test
// body when the close is forced.
struct BlockingClose {
  // Fulfilled when the close begins, so the test acts only once the close is known to be blocked.
  std::promise<void> started;
  std::promise<void> release;
  // The close waits on this shared future until the test calls release.set_value.
  std::shared_future<void> released = release.get_future().share();

  // The lambda captures the shared_ptr, which keeps both promises alive even if a forced close
  // leaves the task running after the test body ends.
  static std::function<void()> Op(const std::shared_ptr<BlockingClose>& b) {
    return [b] {
      b->started.set_value();
      b->released.wait();
    };
  }
};

TEST(CloseWithDeadline, FinishedCloseReturnsTrueAndPrintsNothing) {
  app::SignalQueue signals(app::kSignalQueueCapacity);
  bool closed = false;
  testing::internal::CaptureStdout();
  // A 10 s deadline is far beyond an instant close, so the close returns true and prints nothing.
  const bool ok = app::closeWithDeadline([&closed] { closed = true; }, signals, 10s);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(ok);
  EXPECT_TRUE(closed);
}

TEST(CloseWithDeadline, FailingCloseStillCompletes) {
  testsupport::LogCapture log;
  app::SignalQueue signals(app::kSignalQueueCapacity);
  // The exception is caught and logged, and the close still counts as finished, so the result is
  // true.
  EXPECT_TRUE(app::closeWithDeadline([] { throw std::runtime_error("close broke"); }, signals, 10s));
  const auto lines = log.WaitForLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR panic recovered in app.close panic=\"close broke\""), std::string::npos);
}

// The program's own deadline: a close still running after a minute is
// given up with the line the user sees.
TEST(CloseWithDeadline, HangingCloseIsForcedAtTheDeadline) {
  app::SignalQueue signals(app::kSignalQueueCapacity);
  auto b = std::make_shared<BlockingClose>();
  auto startedF = b->started.get_future();
  auto clock = std::make_shared<testsupport::ManualClock>();
  testing::internal::CaptureStdout();
  auto result = std::async(std::launch::async, [&] {
    // The injected clock replaces real sleeping, so the deadline wait depends only on Advance.
    return app::closeWithDeadline(BlockingClose::Op(b), signals, app::kCloseDeadline, clock);
  });
  ASSERT_EQ(startedF.wait_for(10s), std::future_status::ready);
  // Waiting until the close is sleeping on the clock ensures Advance cannot run before the
  // deadline timer exists.
  ASSERT_TRUE(clock->WaitSleeping(10s));
  clock->Advance(app::kCloseDeadline - 1s);  // not yet
  ASSERT_TRUE(clock->WaitSleeping(10s));
  // One second short of the deadline the result must still be pending.
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  clock->Advance(1s);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  const bool ok = result.get();
  // The deadline is printed as 1m0s, the same text FormatDuration gives for 60 s.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Close did not finish within 1m0s, forcing exit\n");
  EXPECT_FALSE(ok);
  // Releasing after the checks lets the abandoned close task finish.
  b->release.set_value();
}

TEST(CloseWithDeadline, SignalDuringCloseForcesWithItsDescription) {
  struct Case {
    int sig;
    const char* line;
  };
  const Case cases[] = {
      {SIGINT, "Received interrupt while closing, forcing exit\n"},
      {SIGTERM, "Received terminated while closing, forcing exit\n"},
      {SIGUSR1, "Received user defined signal 1 while closing, forcing exit\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    app::SignalQueue signals(app::kSignalQueueCapacity);
    auto b = std::make_shared<BlockingClose>();
    auto startedF = b->started.get_future();
    testing::internal::CaptureStdout();
    // No clock is passed, so the default deadline applies; the signal arrives long before it.
    auto result = std::async(std::launch::async, [&] { return app::closeWithDeadline(BlockingClose::Op(b), signals); });
    ASSERT_EQ(startedF.wait_for(10s), std::future_status::ready);
    // Queuing the signal is what forces the close, and its description appears in the printed
    // line.
    ASSERT_EQ(signals.TrySend(c.sig), helpers::ChanStatus::Ok);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    const bool ok = result.get();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    EXPECT_FALSE(ok);
    b->release.set_value();
  }
}

TEST(FormatDuration, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // Below a minute one unit is chosen by size (1500ns gives 1.5µs, 1001us gives 1.001ms). From a
  // minute up, every larger unit is shown (90s gives 1m30s, 5430s gives 1h30m30s). Zero prints 0s
  // and negatives keep their sign.
  const Case cases[] = {
      {0ns, "0s"},         {2ns, "2ns"},      {1500ns, "1.5\u00b5s"}, {50ms, "50ms"}, {500ms, "500ms"},
      {1001us, "1.001ms"}, {5s, "5s"},        {1500ms, "1.5s"},       {60s, "1m0s"},  {90s, "1m30s"},
      {61500ms, "1m1.5s"}, {3600s, "1h0m0s"}, {5430s, "1h30m30s"},    {-5s, "-5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::FormatDuration(c.d), c.want) << c.d.count();
}

TEST(SignalDescription, ConventionalTexts) {
  EXPECT_EQ(app::SignalDescription(SIGINT), "interrupt");
  EXPECT_EQ(app::SignalDescription(SIGTERM), "terminated");
  EXPECT_EQ(app::SignalDescription(SIGUSR1), "user defined signal 1");
}

// Two separate scopes. A listener error yields signal 0 together with that error. With a null
// error channel, only a signal can end the wait.
TEST(WaitForEvent, ReturnsTheFirstSignalOrListenerError) {
  {
    app::SignalQueue signals(1);
    auto errors = std::make_shared<helpers::Chan<helpers::Error>>(5);
    auto ev = std::async(std::launch::async, [&] { return app::WaitForEvent(signals, errors); });
    ASSERT_EQ(errors->TrySend(helpers::Error("listen tcp :80: address already in use")), helpers::ChanStatus::Ok);
    ASSERT_EQ(ev.wait_for(10s), std::future_status::ready);
    const auto e = ev.get();
    EXPECT_EQ(e.signal, 0);
    EXPECT_EQ(e.error.Text(), "listen tcp :80: address already in use");
  }
  {
    app::SignalQueue signals(1);
    auto ev = std::async(std::launch::async, [&] { return app::WaitForEvent(signals, nullptr); });
    ASSERT_EQ(signals.TrySend(SIGTERM), helpers::ChanStatus::Ok);
    ASSERT_EQ(ev.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ev.get().signal, SIGTERM);
  }
}

TEST(MarkFDsCloseOnExec, MarksEveryDescriptorAboveTwoAndLeavesTheStandardOnes) {
  // The flags of descriptors 0, 1 and 2 are saved so they can be shown unchanged afterwards.
  int std0 = fcntl(0, F_GETFD), std1 = fcntl(1, F_GETFD), std2 = fcntl(2, F_GETFD);
  int p[2];
  ASSERT_EQ(pipe(p), 0);  // deliberately without O_CLOEXEC
  const int file = open("/dev/null", O_RDONLY);
  ASSERT_GE(file, 0);
  // None start with close-on-exec set; without this the later check would prove nothing.
  for (int fd : {p[0], p[1], file}) ASSERT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  app::markFDsCloseOnExec();

  // Both pipe ends and the opened file now carry FD_CLOEXEC.
  for (int fd : {p[0], p[1], file}) EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  EXPECT_EQ(fcntl(0, F_GETFD), std0);
  EXPECT_EQ(fcntl(1, F_GETFD), std1);
  EXPECT_EQ(fcntl(2, F_GETFD), std2);
  close(p[0]);
  close(p[1]);
  close(file);
}

}  // namespace
