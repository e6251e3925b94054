/*
 * Runs a test body in a forked child, optionally after moving it into a new network namespace with
 * loopback brought up, and turns the child's exit status into an IsolatedRun outcome. The child
 * writes diagnostic text to a close-on-exec pipe that the parent reads until end of file or the
 * deadline; end of file marks the child as finished. Afterwards the parent kills the child's whole
 * process group and reaps the child, so no program the body started survives. Exit code 77 carries
 * both "unsupported" and "skipped" from child to parent.
 */
#include "support/IsolatedNetwork.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Any other non-zero exit status, or an end by signal, counts as failed.
constexpr int kExitUnsupported = 77;

// Writes all of text, retrying on EINTR and short writes; any other error drops the rest without
// notice.
void Report(int fd, const std::string& text) {
  std::string_view left = text;
  while (!left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A fresh namespace has its loopback interface down.
std::string LoopbackUp() {
  // The socket only serves as a handle for the interface ioctls and is never bound.
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  // IFNAMSIZ - 1 keeps the terminating zero from the zero-initialised ifr.
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string err;
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
    err = std::string("reading the flags of lo: ") + std::strerror(errno);
  } else {
    // The existing flags are kept and only UP and RUNNING are added; an empty err means success.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) err = std::string("bringing lo up: ") + std::strerror(errno);
  }
  ::close(s);
  return err;
}

// The child's side: returns its exit status.
int ChildMain(const std::function<void()>& body, int reportFd, bool ownNetwork) {
  // Only the network namespace is replaced; unshare fails without CAP_SYS_ADMIN, which is reported
  // as unsupported rather than failed.
  if (ownNetwork && ::unshare(CLONE_NEWNET) != 0) {
    Report(reportFd, std::string("cannot create a network namespace (unshare: ") + std::strerror(errno) +
                         "); this test needs root or CAP_SYS_ADMIN");
    return kExitUnsupported;
  }
  // Without ownNetwork the empty string skips the loopback step.
  if (const std::string err = ownNetwork ? LoopbackUp() : std::string(); !err.empty()) {
    Report(reportFd, err);
    return 1;
  }
  // An exception becomes a GoogleTest failure, so the check below reports it as failed instead of
  // the child terminating.
  try {
    body();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the test body threw: " << e.what();
  } catch (...) {
    ADD_FAILURE() << "the test body threw";
  }
  // Failures are checked before skips, so a body that failed and then skipped reports failed.
  if (::testing::Test::HasFailure()) {
    Report(reportFd, "an assertion failed in the isolated test body (see above)");
    return 1;
  }
  if (::testing::Test::IsSkipped()) {
    Report(reportFd, "skipped inside the isolated test body");
    return kExitUnsupported;
  }
  return 0;
}

}  // namespace

const char* OutcomeName(IsolatedRun::Outcome outcome) {
  switch (outcome) {
    case IsolatedRun::Outcome::Passed:
      return "passed";
    case IsolatedRun::Outcome::Failed:
      return "failed";
    case IsolatedRun::Outcome::Unsupported:
      return "unsupported";
    case IsolatedRun::Outcome::TimedOut:
      return "timed out";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

namespace {

IsolatedRun RunForked(const std::function<void()>& body, std::chrono::seconds timeout, bool ownNetwork) {
  IsolatedRun run;
  int report[2];
  // O_CLOEXEC keeps programs the body starts from holding the write end, which would delay end of
  // file until they ended.
  if (::pipe2(report, O_CLOEXEC) != 0) {
    run.detail = "pipe failed";
    return run;
  }
  // Buffered output would otherwise be written twice.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    run.detail = "fork failed";
    return run;
  }
  if (pid == 0) {
    ::close(report[0]);
    // One process group for the child and every program it starts, so that
    // a child that hangs is killed with all of them; none outlives the test.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, the death signal would never arrive, so the child
    // leaves at once.
    if (::getppid() != parent) ::_exit(1);
    const int status = ChildMain(body, report[1], ownNetwork);
    // _exit skips stdio flushing, so the child's output is flushed by hand first.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
  }
  ::close(report[1]);

  // The report pipe reaches its end when the child ends (programs it starts
  // do not inherit it: close-on-exec).
  const auto deadline = Clock::now() + timeout;
  bool ended = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd pfd{report[0], POLLIN, 0};
    const int n = ::poll(&pfd, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    // n == 0 is the deadline; ended stays false and the run counts as timed out.
    if (n <= 0) break;
    char buf[512];
    const ssize_t r = ::read(report[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    // End of file, or a read error, is taken as the child having ended and closed the write end.
    if (r <= 0) {
      ended = true;
      break;
    }
    // Whatever the child reported becomes the detail, whether it then passes or fails.
    run.detail.append(buf, static_cast<std::size_t>(r));
  }
  ::close(report[0]);

  // Whatever the child left running in its group goes with it. The child is
  // not reaped yet, so its id cannot name another group.
  ::kill(-pid, SIGKILL);
  // A child still running is also killed directly, in case it had not yet made its own group when
  // the deadline passed.
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  // Reaping after the kill leaves no zombie and yields the real exit status.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended) {
    run.outcome = IsolatedRun::Outcome::TimedOut;
    // This detail replaces anything the child had reported.
    run.detail = "the isolated test body did not end within " + std::to_string(timeout.count()) + " s";
    return run;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    run.outcome = IsolatedRun::Outcome::Passed;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == kExitUnsupported) {
    run.outcome = IsolatedRun::Outcome::Unsupported;
  } else {
    run.outcome = IsolatedRun::Outcome::Failed;
    // Example: a body that crashes with a segmentation fault appends " (ended by signal 11)".
    if (WIFSIGNALED(status)) run.detail += " (ended by signal " + std::to_string(WTERMSIG(status)) + ")";
  }
  return run;
}

}  // namespace

IsolatedRun RunInOwnNetwork(const std::function<void()>& body, std::chrono::seconds timeout) {
  return RunForked(body, timeout, true);
}

IsolatedRun RunInChildProcess(const std::function<void()>& body, std::chrono::seconds timeout) {
  return RunForked(body, timeout, false);
}

// Each attempt connects with a fresh socket and closes it at once, so the server may see short
// connections that end without a request.
bool WaitForListener(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (;;) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    const bool up = ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    if (up) return true;
    // At least one attempt is made, even with a zero time-out.
    if (Clock::now() >= deadline) return false;
    // Refused at once while nothing listens: check again shortly.
    ::poll(nullptr, 0, 20);
  }
}

}  // namespace testsupport
