#include "helpers/CommandRunner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using helpers::Command;
using helpers::PosixCommandRunner;
using helpers::ShellCommand;

Command Prog(std::string program, std::vector<std::string> args) {
  Command c;
  c.Program = std::move(program);
  c.Args = std::move(args);
  return c;
}

// True once the process is gone or only a zombie waiting for its reaper.
bool ProcessDead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

bool WaitDead(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ProcessDead(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(CommandRunner, RunsShellTextAndReportsExitStatus) {
  struct Case {
    std::string text;
    int exitCode;
    std::string output;
  };
  const Case cases[] = {
      {"echo hello", 0, "hello\n"},
      {"printf 'a\\nb'", 0, "a\nb"},
      {"exit 3", 3, ""},
      {"echo partial; exit 255", 255, "partial\n"},
      // Standard error joins standard output in the order written.
      {"echo out; echo err >&2; echo out2", 0, "out\nerr\nout2\n"},
      // Standard input is empty, so a reader of it ends at once.
      {"cat; echo end", 0, "end\n"},
  };
  PosixCommandRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = runner.Run(ShellCommand(c.text));
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    EXPECT_EQ(r->ExitCode, c.exitCode);
    EXPECT_EQ(r->Signal, 0);
    EXPECT_EQ(r->Output, c.output);
  }
}

TEST(CommandRunner, SeparateStandardError) {
  PosixCommandRunner runner;
  Command c = ShellCommand("echo out; echo err >&2");
  c.MergeStderr = false;
  auto r = runner.Run(c);
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  EXPECT_EQ(r->Output, "out\n");
  EXPECT_EQ(r->Errors, "err\n");
}

TEST(CommandRunner, FailureTexts) {
  PosixCommandRunner runner;
  auto exited = helpers::RunShell(runner, "echo lost; exit 3");
  ASSERT_FALSE(exited.Ok());
  EXPECT_EQ(exited.Err().Text(), "exit status 3");

  auto r = runner.Run(ShellCommand("kill -TERM $$"));
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  EXPECT_EQ(r->ExitCode, -1);
  EXPECT_EQ(r->Signal, SIGTERM);
  EXPECT_EQ(helpers::ExitError(*r).Text(), "terminated by signal 15");

  auto missing = runner.Run(Prog("/nonexistent/quillon-no-such-program", {}));
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Err().Text(), "start \"/nonexistent/quillon-no-such-program\": No such file or directory");

  auto ok = helpers::RunShell(runner, "echo fine");
  ASSERT_TRUE(ok.Ok());
  EXPECT_EQ(*ok, "fine\n");
}

TEST(CommandRunner, StdinIsDevNull) {
  PosixCommandRunner runner;
  auto r = runner.Run(Prog("readlink", {"/proc/self/fd/0"}));
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  EXPECT_EQ(r->Output, "/dev/null\n");
}

// A descriptor this process holds without close-on-exec must not reach the
// child; the child sees its three standard descriptors (plus the one "ls"
// opens to list the directory).
TEST(CommandRunner, InheritedDescriptorsAreClosed) {
  int leaked = ::fcntl(STDERR_FILENO, F_DUPFD, 100);  // deliberately not close-on-exec
  ASSERT_GE(leaked, 100);
  PosixCommandRunner runner;
  auto r = runner.Run(Prog("ls", {"/proc/self/fd"}));
  ::close(leaked);
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  std::istringstream in(r->Output);
  std::vector<int> fds;
  for (int fd; in >> fd;) fds.push_back(fd);
  ASSERT_GE(fds.size(), 3u) << r->Output;
  EXPECT_EQ(fds[0], 0);
  EXPECT_EQ(fds[1], 1);
  EXPECT_EQ(fds[2], 2);
  for (int fd : fds) EXPECT_LE(fd, 3) << r->Output;
}

// The child starts with no blocked and no ignored signals, whatever this
// process has set (SIGPIPE is ignored in the server).
TEST(CommandRunner, ChildSignalStateIsReset) {
  struct sigaction ign {
  }, oldPipe{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &oldPipe), 0);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);

  PosixCommandRunner runner;
  auto r = runner.Run(Prog("grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}));

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(r->Output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << r->Output;
  EXPECT_EQ(blocked, 0u);
  // Signals 32 and 33 belong to the C library itself (no program can use
  // them) and the spawn leaves them ignored; every other signal is default.
  const unsigned long long libcInternal = (1ull << 31) | (1ull << 32);
  EXPECT_EQ(ignored & ~libcInternal, 0u) << r->Output;
}

// Fields of the child's /proc/self/stat: pid, process group, session.
struct Ids {
  long pid = 0, pgrp = 0, session = 0;
};
Ids ParseStat(const std::string& stat) {
  Ids ids;
  std::istringstream head(stat);
  head >> ids.pid;
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid = 0;
  rest >> state >> ppid >> ids.pgrp >> ids.session;
  return ids;
}

TEST(CommandRunner, OwnProcessGroupOrSession) {
  PosixCommandRunner runner;
  Command c = Prog("cat", {"/proc/self/stat"});
  auto plain = runner.Run(c);
  ASSERT_TRUE(plain.Ok()) << plain.Err().Text();
  Ids a = ParseStat(plain->Output);
  EXPECT_EQ(a.pgrp, a.pid);
  EXPECT_EQ(a.session, static_cast<long>(::getsid(0)));

  c.NewSession = true;
  auto own = runner.Run(c);
  ASSERT_TRUE(own.Ok()) << own.Err().Text();
  Ids b = ParseStat(own->Output);
  EXPECT_EQ(b.session, b.pid);
  EXPECT_EQ(b.pgrp, b.pid);
}

TEST(CommandRunner, TimeOutKillsAndReports) {
  PosixCommandRunner runner;
  Command c = ShellCommand("sleep 30", std::chrono::milliseconds(200));
  auto r = runner.Run(c);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Text(), "\"sh\" timed out after 200 ms");
  EXPECT_EQ(r.Err().Text(), helpers::TimeoutError(c).Text());
}

// The time-out kills the whole process group, not only the shell.
TEST(CommandRunner, TimeOutKillsGrandchildren) {
  PosixCommandRunner runner;
  auto started = runner.Start(ShellCommand("sleep 30 & echo $!; wait", std::chrono::seconds(2)));
  ASSERT_TRUE(started.Ok()) << started.Err().Text();
  std::vector<std::string> lines;
  helpers::Error e = (*started)->ReadLines([&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(e.Text(), "\"sh\" timed out after 2000 ms");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(WaitDead(static_cast<pid_t>(std::stol(lines[0]))));
}

// A background process that keeps the output pipe open does not hold up the
// result once the command itself has ended.
TEST(CommandRunner, EndsWhenChildEndsEvenIfPipeStaysOpen) {
  PosixCommandRunner runner;
  auto r = runner.Run(ShellCommand("sleep 30 & echo $!", std::chrono::seconds(60)));
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  EXPECT_EQ(r->ExitCode, 0);
  const pid_t bg = static_cast<pid_t>(std::stol(r->Output));
  ASSERT_GT(bg, 0);
  ::kill(bg, SIGKILL);
  EXPECT_TRUE(WaitDead(bg));
}

TEST(CommandRunner, TooMuchOutputFails) {
  PosixCommandRunner runner;
  Command c = ShellCommand("head -c 100000 /dev/zero; echo done");
  c.MaxOutput = 1000;
  auto r = runner.Run(c);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Text(), "\"sh\" wrote more than 1000 bytes");
}

TEST(CommandRunner, StreamsLines) {
  PosixCommandRunner runner;
  auto started = runner.Start(ShellCommand("printf 'one\\r\\ntwo\\n\\n'; echo err >&2; printf 'last\\r'; exit 4"));
  ASSERT_TRUE(started.Ok()) << started.Err().Text();
  std::vector<std::string> lines;
  EXPECT_FALSE((*started)->ReadLines([&](std::string_view l) { lines.emplace_back(l); }));
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "err", "last"}));
  auto done = (*started)->Wait();
  ASSERT_TRUE(done.Ok()) << done.Err().Text();
  EXPECT_EQ(done->ExitCode, 4);
}

// After a line that is too long, reading stops; waiting still drains the rest
// of the output, so a child writing more than a pipe holds does not block.
TEST(CommandRunner, TooLongLineStopsReadingAndWaitStillEnds) {
  PosixCommandRunner runner;
  auto started = runner.Start(
      ShellCommand("echo 1234; echo 12345; head -c 1000000 /dev/zero; echo; exit 2", std::chrono::seconds(60)));
  ASSERT_TRUE(started.Ok()) << started.Err().Text();
  std::vector<std::string> lines;
  helpers::Error e = (*started)->ReadLines([&](std::string_view l) { lines.emplace_back(l); }, 4);
  EXPECT_EQ(e.Text(), "output line longer than 4 bytes");
  EXPECT_EQ(lines, (std::vector<std::string>{"1234"}));
  auto done = (*started)->Wait();
  ASSERT_TRUE(done.Ok()) << done.Err().Text();
  EXPECT_EQ(done->ExitCode, 2);
}

TEST(CommandRunner, ShellQuoteSurvivesTheShell) {
  const std::string texts[] = {"", "plain", "a b", "it's", "'", "$(reboot)", "`x`; rm -rf /", "\"q\" \\ *"};
  PosixCommandRunner runner;
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    auto r = helpers::RunShell(runner, "printf %s " + helpers::ShellQuote(t));
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    EXPECT_EQ(*r, t);
  }
}

}  // namespace
