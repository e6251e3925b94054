/*
 * Tests SafeGo, which runs a named task on its own thread, and RunRecovered, which runs one on the
 * calling thread. Both are expected to catch whatever the task throws and log exactly one ERROR
 * line with the task name, a panic attribute and a quoted stack, and to log nothing when the task
 * returns. ThreadNameFor shortens task names to the 15 characters a thread name holds, and SafeGo
 * gives its thread that name. Waits are bounded at ten seconds, so a task that never ends fails
 * the test instead of hanging it.
 */
#include "helpers/SafeGo.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/LogCapture.hpp"

namespace {

using namespace std::chrono_literals;

// Starts `body` through SafeGo and returns a future that becomes ready only
// once the task is completely over (its body and everything it captured are
// gone, the failure catch has run): whatever the task logs is logged by then.
std::future<void> GoAndTrackEnd(const std::string& name, std::function<void()> body) {
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> f = ended->get_future();
  // A shared_ptr holding null still runs its deleter when the last copy goes, so the promise is
  // kept only once the capture inside SafeGo's callable is destroyed.
  std::shared_ptr<void> onRelease(nullptr, [ended](void*) { ended->set_value(); });
  helpers::SafeGo(name, [body = std::move(body), onRelease] { body(); });
  return f;
}

struct FailureCase {
  const char* label;
  std::function<void()> body;
  const char* panicAttr;  // how the failure appears in the line
};

TEST(SafeGo, FailingTaskLogsOneErrorLineWithNamePanicAndStack) {
  // A text without blanks is expected bare and one with blanks quoted; a thrown C string gives its
  // text, and a thrown non-exception value gives "unknown exception".
  const FailureCase cases[] = {
      {"std exception", [] { throw std::runtime_error("boom"); }, "panic=boom"},
      {"text with blank", [] { throw std::logic_error("index out of range"); }, "panic=\"index out of range\""},
      {"C string", [] { throw "raw failure"; }, "panic=\"raw failure\""},
      {"non-exception value", [] { throw 42; }, "panic=\"unknown exception\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testsupport::LogCapture log;
    auto ended = GoAndTrackEnd("test.failing", c.body);
    // Waiting for the task's end, not just its body, ensures the recovery line has been written
    // before the log is read.
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);

    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    EXPECT_NE(line.find(" ERROR panic recovered in test.failing "), std::string::npos) << line;
    EXPECT_NE(line.find(c.panicAttr), std::string::npos) << line;
    // The stack is a quoted, non-empty value that keeps the record on one line.
    const auto stack = line.find(" stack=\"");
    ASSERT_NE(stack, std::string::npos) << line;
    // The length check leaves room after the 8-character prefix for at least one stack character,
    // the closing quote and the final newline.
    EXPECT_GT(line.size(), stack + 10);
    // The only newline is the last character, so any line breaks in the stack must be escaped
    // inside the quotes.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

TEST(SafeGo, TaskEndingNormallyLogsNothingAndRunsItsBody) {
  testsupport::LogCapture log;
  bool ran = false;
  auto ended = GoAndTrackEnd("test.normal", [&ran] { ran = true; });
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(SafeGo, OtherTasksGoOnAfterAFailure) {
  testsupport::LogCapture log;
  auto failed = GoAndTrackEnd("test.first", [] { throw std::runtime_error("first"); });
  ASSERT_EQ(failed.wait_for(10s), std::future_status::ready);
  std::promise<int> result;
  // No end tracking is needed here: the value arriving is enough to show that a new task still
  // runs after an earlier one failed.
  helpers::SafeGo("test.second", [&result] { result.set_value(7); });
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), 7);
}

TEST(RunRecovered, CatchesOnTheCallingThreadUnderTheGivenName) {
  testsupport::LogCapture log;
  helpers::RunRecovered("cu-proxy.worker", [] {});
  EXPECT_TRUE(log.Lines().empty());

  helpers::RunRecovered("cu-proxy.worker", [] { throw std::out_of_range("rank 99"); });
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The same line format as from SafeGo, produced without another thread.
  EXPECT_NE(lines[0].find(" ERROR panic recovered in cu-proxy.worker panic=\"rank 99\" stack=\""), std::string::npos)
      << lines[0];
}

TEST(ThreadNameFor, FitsTheSystemLimitAndKeepsTasksApart) {
  const struct {
    const char* task;
    const char* name;
  } cases[] = {
      {"web.listen", "web.listen"},
      {"main.signals", "main.signals"},
      {"exactly15chars_", "exactly15chars_"},
      {"cu-proxy.runProxy", "cu.Proxy"},
      {"mcu-proxy.runProxy", "mcu.Proxy"},
      {"cu-proxy.runHandler", "cu.Handler"},
      {"cu-proxy.runWorker", "cu.Worker"},
      {"cu-proxy.startIvDataWriter", "cu.IvDataWriter"},
      {"simulation.mcu.Listen", "sim.mcu.Listen"},
      {"simulation.cuTicker", "sim.cuTicker"},
      {"api.TriggerRestart", "api.TriggerRest"},     // only cutting is left
      {"cu-proxy.running", "cu.running"},            // "run" is a verb only before a capital
      {"averyveryverylongname", "averyveryverylo"},  // no component at all
  };
  // The expected names show the rules: a hyphenated first part keeps what precedes the hyphen,
  // "simulation" becomes "sim", and a leading "run" or "start" before a capital is dropped.
  // Otherwise the name is cut to 15 characters.
  for (const auto& c : cases) {
    EXPECT_EQ(helpers::ThreadNameFor(c.task), c.name) << c.task;
  }
}

TEST(SafeGo, NamesTheTaskThreadAsTheSystemShowsIt) {
  std::promise<std::string> comm;
  auto f = comm.get_future();
  helpers::SafeGo("cu-proxy.runHandler", [&comm] {
    // Reads the kernel's record of the current thread's name from /proc, so the check sees the
    // name actually set rather than what ThreadNameFor returns.
    std::ifstream in("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
    std::string line;
    std::getline(in, line);
    comm.set_value(line);
  });
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "cu.Handler");
}

}  // namespace
