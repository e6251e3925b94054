/*
 * Tests the upgrade manager against a fake sysupgrade script placed first on PATH. The cases cover
 * output lines reaching listeners in order and then a reboot line, the quoting of the command
 * line, survival of an overlong line, queues that are full or not drained, a start that cannot
 * run, and claims taken from many threads at once. Listen drains a listener's line queue and end
 * signal as a consumer would, polling until the end arrives or a deadline passes.
 */
#include "upgrade/UpgradeManager.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.hpp"

namespace {

using namespace std::chrono_literals;

// A fake installer first on PATH: it records its arguments and runs `body`.
class FakeInstaller {
 public:
  explicit FakeInstaller(const std::string& body) {
    const std::string script = dir_ / "sysupgrade";
    // The script writes each argument on its own line to `args`, then runs `body`; the path of
    // `args` is single-quoted inside the script.
    testsupport::WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir_ / "args") + "'\n" + body);
    ::chmod(script.c_str(), 0755);
    const char* old = ::getenv("PATH");
    // An unset PATH is saved as empty and restored as an empty PATH.
    oldPath_ = old ? old : "";
    ::setenv("PATH", (dir_.Path() + ":" + oldPath_).c_str(), 1);
  }
  // Members are destroyed after this body, so PATH stops naming the directory before the directory
  // is removed.
  ~FakeInstaller() { ::setenv("PATH", oldPath_.c_str(), 1); }
  std::string Args() const { return testsupport::ReadFile(dir_ / "args"); }

 private:
  testsupport::TempDir dir_;
  std::string oldPath_;
};

// Everything a listener receives: its lines, then whether the end came.
struct Heard {
  std::vector<std::string> lines;
  bool ended = false;
};

// Drains the listener's queues as the event stream does: queued lines first,
// the end only once no line is left.
Heard Listen(const shared::Upgrader::LineQueue& lines, const shared::Upgrader::EndSignal& end,
             std::chrono::seconds limit = 10s) {
  Heard h;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto l = lines->TryRecv()) {
      h.lines.push_back(*l);
      continue;
    }
    // A line can arrive between the empty check above and the end signal, so the queue is drained
    // once more before the end is reported.
    if (end->TryRecv()) {
      while (auto l = lines->TryRecv()) h.lines.push_back(*l);
      h.ended = true;
      return h;
    }
    std::this_thread::sleep_for(2ms);  // polling the two queues, bounded by the deadline
  }
  // At the deadline `ended` stays false.
  return h;
}

TEST(UpgradeManager, ListenerGetsEveryLineThenRebootingThenEnd) {
  FakeInstaller fake("printf 'one\\n'; printf 'two\\r\\n'; echo 'on stderr' >&2; sleep 0.2; echo last; exit 3\n");
  upgrade::UpgradeManager m(nullptr, 0ms);
  auto lines = std::make_shared<helpers::Chan<std::string>>(100);
  auto end = m.AddClient(lines);
  // The path holds a blank and a quote, and the args file shows it reached the script as one
  // argument.
  ASSERT_FALSE(m.StartUpgrade("/tmp/it's here/upgrade.img.gz", true));
  EXPECT_EQ(m.StartUpgrade("/x", false).Text(), "upgrade already running");
  Heard h = Listen(lines, end);
  EXPECT_TRUE(h.ended);
  // Lines arrive without their CR or LF, stderr is merged in, and exit status 3 is still followed
  // by the reboot line.
  EXPECT_EQ(h.lines,
            (std::vector<std::string>{"one", "two", "on stderr", "last", "Rebooting... May take a few minutes..."}));
  EXPECT_EQ(fake.Args(), "-v\n-n\n/tmp/it's here/upgrade.img.gz\n");
  EXPECT_FALSE(m.Running());
  m.RemoveClient(lines);
  // RemoveClient closes the listener's end signal.
  EXPECT_TRUE(end->Closed());
}

TEST(UpgradeManager, CommandLineQuotesThePathAndMapsTheFlag) {
  EXPECT_EQ(upgrade::UpgradeManager::CommandLine("/u/upgrade.img.gz", false),
            "sysupgrade -v  '/u/upgrade.img.gz' 2>&1");
  // Each quote becomes '\'' so that $(x) stays inside single quotes; with the flag false the
  // option is empty, which leaves two blanks.
  EXPECT_EQ(upgrade::UpgradeManager::CommandLine("/u/a'$(x)", true), "sysupgrade -v -n '/u/a'\\''$(x)' 2>&1");
}

TEST(UpgradeManager, OverlongLineDoesNotHangTheManager) {
  // 2 MiB without a line feed, then more output than a pipe holds.
  FakeInstaller fake(
      "echo before; head -c 2097152 /dev/zero | tr '\\0' x; echo; head -c 1000000 /dev/zero | tr '\\0' '\\n'; "
      "echo after; exit 1\n");
  upgrade::UpgradeManager m(nullptr, 0ms);
  auto lines = std::make_shared<helpers::Chan<std::string>>(100);
  auto end = m.AddClient(lines);
  ASSERT_FALSE(m.StartUpgrade("/img", false));
  Heard h = Listen(lines, end, 30s);
  EXPECT_TRUE(h.ended);
  // Neither the 2 MiB line, nor the empty lines, nor "after" reach the listener; only the line
  // before them and the reboot line do.
  EXPECT_EQ(h.lines, (std::vector<std::string>{"before", "Rebooting... May take a few minutes..."}));
  EXPECT_FALSE(m.Running());
  // A new upgrade can start afterwards.
  ASSERT_FALSE(m.StartUpgrade("/img", false));
  // The same listener and end signal serve the second run.
  EXPECT_TRUE(Listen(lines, end, 30s).ended);
}

TEST(UpgradeManager, EndReachesAListenerThatWasNotWaiting) {
  FakeInstaller fake("echo a; echo b\n");
  upgrade::UpgradeManager m(nullptr, 0ms);
  auto lines = std::make_shared<helpers::Chan<std::string>>(100);
  auto end = m.AddClient(lines);
  ASSERT_FALSE(m.StartUpgrade("/img", false));
  // Nobody receives until the upgrade is over.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (m.Running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  // The lines and the end have waited in the queues, so a one-second listen finds them all.
  ASSERT_FALSE(m.Running());
  Heard h = Listen(lines, end, 1s);
  EXPECT_TRUE(h.ended);
  EXPECT_EQ(h.lines, (std::vector<std::string>{"a", "b", "Rebooting... May take a few minutes..."}));
}

TEST(UpgradeManager, FullQueueLosesLinesForThatListenerOnly) {
  upgrade::UpgradeManager m(nullptr, 0ms);
  auto small = std::make_shared<helpers::Chan<std::string>>(1);
  auto roomy = std::make_shared<helpers::Chan<std::string>>(10);
  m.AddClient(small);
  m.AddClient(roomy);
  m.Broadcast("1");
  m.Broadcast("2");
  // Capacity 1 keeps "1" and drops "2", for that queue alone.
  EXPECT_EQ(small->Size(), 1u);
  EXPECT_EQ(roomy->Size(), 2u);
  m.RemoveClient(small);
  m.Broadcast("3");
  // A removed listener receives nothing more.
  EXPECT_EQ(small->Size(), 1u);
  EXPECT_EQ(roomy->Size(), 3u);
}

TEST(UpgradeManager, StartFailureLeavesItIdle) {
  // A runner whose program cannot be found: the shell itself is missing.
  const char* old = ::getenv("PATH");
  std::string saved = old ? old : "";
  testsupport::TempDir empty;
  ::setenv("PATH", empty.Path().c_str(), 1);
  upgrade::UpgradeManager m(nullptr, 0ms);
  // The start runs while PATH names only an empty directory, and PATH is put back right after it,
  // before any check.
  helpers::Error e = m.StartUpgrade("/img", false);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(e);
  EXPECT_FALSE(m.Running());
}

TEST(UpgradeManager, OfSimultaneousClaimsExactlyOneWins) {
  upgrade::UpgradeManager m(nullptr, 0ms);
  constexpr int kThreads = 8;
  std::latch go(kThreads);
  std::vector<shared::Upgrader::ClaimPtr> claims(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // The latch releases all eight threads together, so their TryBegin calls overlap.
      go.arrive_and_wait();
      claims[i] = m.TryBegin();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count_if(claims.begin(), claims.end(), [](const auto& c) { return c != nullptr; }), 1);
  // The single claim keeps the manager running, so a start is refused.
  EXPECT_TRUE(m.Running());
  helpers::Error busy = m.StartUpgrade("/img", false);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy.Text(), "upgrade already running");
  // A claim let go without a start leaves the manager idle.
  claims.clear();
  EXPECT_FALSE(m.Running());
  // The claim returned here is a temporary, released at the end of the statement.
  EXPECT_NE(m.TryBegin(), nullptr);
}

}  // namespace
