#pragma once

// Tests that need the fixed ports of the system (UDP 5005/5006, the simulated
// boards' ports, HTTP 8080) run in a network namespace of their own, so they
// never collide with another test or with a server running on the machine.
//
// RunInOwnNetwork forks a child that leaves the test's network namespace for
// a fresh one with only loopback up and runs the test body there; everything
// the body starts (threads, programs) lives in that namespace. Assertions in
// the body are printed by GoogleTest as they fail; the child reports through
// its exit status whether any failed. The parent must have no threads of its
// own when it forks, so every test in a binary that uses this keeps all of
// its work inside the body.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace testsupport {

struct IsolatedRun {
  enum class Outcome {
    Passed,
    Failed,       // an assertion failed (printed by the child), or the body threw
    Unsupported,  // no network namespace could be created (needs root / CAP_SYS_ADMIN)
    TimedOut,     // the body did not end in time; the child and its programs were killed
  };
  Outcome outcome = Outcome::Failed;
  std::string detail;
};

// "passed", "failed", "unsupported", "timed out".
const char* OutcomeName(IsolatedRun::Outcome outcome);

IsolatedRun RunInOwnNetwork(const std::function<void()>& body, std::chrono::seconds timeout = std::chrono::seconds(55));

// The same in the test's own network: a child process of its own (for a body
// that leaves state behind it for good, such as a whole application), on
// free ports; needs no privileges.
IsolatedRun RunInChildProcess(const std::function<void()>& body,
                              std::chrono::seconds timeout = std::chrono::seconds(55));

// Waits until something accepts TCP connections on 127.0.0.1:port; false at
// the deadline.
bool WaitForListener(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace testsupport

// Runs the statements in their own network namespace; skips the test when
// none can be created.
#define QUILLON_RUN_ISOLATED(...) QUILLON_EXPECT_RUN_(::testsupport::RunInOwnNetwork(__VA_ARGS__))
// Runs the statements in a child process of their own.
#define QUILLON_RUN_IN_CHILD(...) QUILLON_EXPECT_RUN_(::testsupport::RunInChildProcess(__VA_ARGS__))

#define QUILLON_EXPECT_RUN_(run)                                                          \
  do {                                                                                    \
    const ::testsupport::IsolatedRun quillonRun_ = (run);                                 \
    if (quillonRun_.outcome == ::testsupport::IsolatedRun::Outcome::Unsupported) {        \
      GTEST_SKIP() << quillonRun_.detail;                                                 \
    }                                                                                     \
    EXPECT_TRUE(quillonRun_.outcome == ::testsupport::IsolatedRun::Outcome::Passed)       \
        << ::testsupport::OutcomeName(quillonRun_.outcome) << ": " << quillonRun_.detail; \
  } while (false)
