/*
 * Tests the restart helpers with hooks in place of the real signal send and sleep, so each call
 * only records an event string. TriggerRestart is expected to print its announcement, send SIGUSR1
 * through the hook, and on a non-zero result print the text for that errno. DelayedRestart sleeps
 * only for a positive delay, then triggers the same way.
 */
#include "helpers/Restart.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace {

// Records what the restart triggers do instead of signalling the test.
class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    helpers::SetRestartHooks(
        [this](int sig) {
          events.push_back("signal " + std::to_string(sig));
          // Returning sendError lets a test choose the errno the send reports; 0 means the send
          // succeeded.
          return sendError;
        },
        [this](std::chrono::seconds d) { events.push_back("sleep " + std::to_string(d.count())); });
  }
  // The hook lambdas capture this fixture, so clearing them keeps a later restart call from
  // reaching a destroyed object.
  void TearDown() override { helpers::SetRestartHooks(nullptr, nullptr); }

  std::vector<std::string> events;
  int sendError = 0;
};

TEST_F(RestartTest, TriggerSendsSIGUSR1AndAnnouncesIt) {
  testing::internal::CaptureStdout();
  helpers::TriggerRestart();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Sending SIGUSR1 signal...\n");
  EXPECT_EQ(events, std::vector<std::string>{"signal " + std::to_string(SIGUSR1)});
}

TEST_F(RestartTest, AFailedSendIsOnlyPrinted) {
  // EPERM is expected to print as "Operation not permitted", the system's text for that errno.
  sendError = EPERM;
  testing::internal::CaptureStdout();
  helpers::TriggerRestart();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Sending SIGUSR1 signal...\nFailed to send signal: Operation not permitted\n");
}

TEST_F(RestartTest, DelayedRestartWaitsThenTriggers) {
  const std::string usr1 = "signal " + std::to_string(SIGUSR1);
  struct Case {
    int seconds;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {0, {usr1}},  // at once
      {1, {"sleep 1", usr1}},
      {30, {"sleep 30", usr1}},
      {-5, {usr1}},  // nothing to wait for
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    events.clear();
    testing::internal::CaptureStdout();
    helpers::DelayedRestart(c.seconds);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Sending SIGUSR1 signal...\n");
    EXPECT_EQ(events, c.want);
  }
}

}  // namespace
