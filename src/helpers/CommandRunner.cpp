/*
 * Runs outside programs through posix_spawn. A Child spawns the program with pipes for its output,
 * Pump reads those pipes with poll, WaitExit reaps the child, and Kill sends SIGKILL to its
 * process group and reaps it. The order is always Spawn, then Pump, then WaitExit, then Fill.
 * Every deadline is measured from when the Child was constructed. Run collects the whole output
 * under a size limit, while Start hands the Child to PosixStartedCommand, whose ReadLines and Wait
 * go through the same steps. On a failure the child is killed, and a Child destroyed before its
 * child was reaped kills it too.
 */
#include "helpers/CommandRunner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>

// The parent's environment, passed unchanged to posix_spawnp.
extern char** environ;

namespace helpers {

Command ShellCommand(std::string text, std::chrono::milliseconds timeout) {
  Command c;
  c.Program = "sh";
  c.Args = {"-c", std::move(text)};
  c.Timeout = timeout;
  return c;
}

Error ExitError(const CommandResult& r) {
  // The signal is tested first because a signalled child has ExitCode -1, which would otherwise be
  // reported as an exit status.
  if (r.Signal != 0) return Error("terminated by signal " + std::to_string(r.Signal));
  if (r.ExitCode != 0) return Error("exit status " + std::to_string(r.ExitCode));
  return {};
}

Error TimeoutError(const Command& cmd) {
  // Example: Program "sh" with a Timeout of 5000 ms gives "sh" timed out after 5000 ms.
  return Error("\"" + cmd.Program + "\" timed out after " + std::to_string(cmd.Timeout.count()) + " ms");
}

Result<std::string> RunShell(CommandRunner& runner, std::string text, std::chrono::milliseconds timeout) {
  auto r = runner.Run(ShellCommand(std::move(text), timeout));
  if (!r) return r.Err();
  // A non-zero exit status turns into a failure here, and the collected output is dropped.
  if (Error e = ExitError(*r)) return e;
  return std::move(r->Output);
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  // Each single quote closes the quoted run, adds an escaped quote and reopens the run; a'b
  // becomes 'a'\''b'.
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

// The errno text becomes the cause nested inside the error that names the step.
Error SysError(const std::string& what, int err) { return Error(what, Error(std::generic_category().message(err))); }

// Owns one descriptor and closes it on Reset or destruction; a moved-from Fd holds -1.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    // The self-move guard keeps Reset from closing the descriptor it is about to keep.
    if (this != &o) Reset(o.Release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A close-on-exec pipe whose two ends are both above 2, so that setting up
// the child's stdio can never overwrite one of them.
Error MakePipe(Fd& readEnd, Fd& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return SysError("pipe", errno);
  Fd ends[2] = {Fd(p[0]), Fd(p[1])};
  for (Fd& e : ends) {
    if (e.Get() > 2) continue;
    // When stdin or stdout was closed, pipe2 can return 0, 1 or 2. F_DUPFD_CLOEXEC copies the end
    // to the lowest free number of 3 or more, and Reset closes the low one.
    int moved = ::fcntl(e.Get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return SysError("pipe", errno);
    e.Reset(moved);
  }
  readEnd = std::move(ends[0]);
  writeEnd = std::move(ends[1]);
  return {};
}

// One spawned child: its pid (also its process group), the read ends of its
// output pipes and the deadline of its time-out.
class Child {
 public:
  explicit Child(const Command& cmd) : cmd_(cmd) {
    // A zero timeout leaves deadline_ empty, and then Pump and WaitExit have no time limit.
    if (cmd.Timeout.count() > 0) deadline_ = Clock::now() + cmd.Timeout;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A Child dropped on any error path after a successful spawn leaves neither a running process
  // nor a zombie.
  ~Child() {
    if (pid_ > 0 && !reaped_) Kill();
  }

  // withErrPipe: a separate pipe for standard error; otherwise standard error
  // joins standard output (MergeStderr) or goes to /dev/null.
  Error Spawn(bool withErrPipe) {
    if (cmd_.Program.empty()) return Error("start: empty program name");
    Fd outW, errW;
    // On an early return, every pipe end made so far is closed by its Fd.
    if (Error e = MakePipe(out_, outW)) return e;
    if (withErrPipe) {
      if (Error e = MakePipe(err_, errW)) return e;
    }

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    if (int rc = posix_spawn_file_actions_init(&fa)) return SysError("start", rc);
    if (int rc = posix_spawnattr_init(&attr)) {
      posix_spawn_file_actions_destroy(&fa);
      return SysError("start", rc);
    }
    int rc = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // outW itself is close-on-exec, so in the child only its copy on descriptor 1 survives the
    // exec.
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, outW.Get(), 1);
    if (rc == 0) {
      if (errW) {
        rc = posix_spawn_file_actions_adddup2(&fa, errW.Get(), 2);
      } else if (cmd_.MergeStderr) {
        rc = posix_spawn_file_actions_adddup2(&fa, outW.Get(), 2);
      } else {
        rc = posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      }
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Our own descriptors are all close-on-exec; this also shuts out any a
    // library opened without it.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The child gets an empty signal mask and default handling for every signal, whatever the
    // parent has set.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
    // setsid also makes the child leader of a new process group whose id is its pid, so kill(-pid)
    // in Kill reaches it either way.
    flags |= cmd_.NewSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
#else
    flags |= POSIX_SPAWN_SETPGROUP;
#endif
    if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
    // Group 0 means the child's group id equals its own pid.
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);

    // The strings are borrowed from cmd_ and stay alive through the spawn call; the const_cast is
    // needed only because of the posix_spawn signature.
    std::vector<char*> argv;
    argv.reserve(cmd_.Args.size() + 2);
    argv.push_back(const_cast<char*>(cmd_.Program.c_str()));
    for (const auto& a : cmd_.Args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // Once any earlier step has set rc, the remaining setup steps and the spawn itself are
    // skipped.
    if (rc == 0) rc = posix_spawnp(&pid, cmd_.Program.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // On failure pid_ stays -1, so neither Kill nor the destructor touches a process.
    if (rc != 0) return SysError("start \"" + cmd_.Program + "\"", rc);
    pid_ = pid;
#ifdef SYS_pidfd_open
    // Lets poll() see the child's end; older kernels fall back to a short tick.
    pidfd_.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
#endif
    return {};
  }

  // Reads the output pipes until both are closed, or until the child has
  // ended and nothing more is waiting in them (a grandchild that keeps a pipe
  // open does not hold us up), or until the time-out. `sink` gets each chunk
  // (stream 1 or 2); a failure it returns ends reading.
  template <class Sink>
  Error Pump(Sink&& sink) {
    char buf[65536];
    while (out_ || err_) {
      // The child is reaped before each poll, so once it has ended the loop only drains what is
      // already buffered.
      if (Error e = TryReap()) return e;
      pollfd fds[3];
      Fd* owners[3] = {};
      int n = 0;
      // Only pipes that are still open are polled; owners maps each poll slot back to its Fd.
      for (Fd* f : {&out_, &err_}) {
        if (!*f) continue;
        fds[n] = {f->Get(), POLLIN, 0};
        owners[n++] = f;
      }
      // Keeping the pipe count apart means the pidfd slot is never read as output.
      const int pipes = n;
      if (!reaped_ && pidfd_) fds[n++] = {pidfd_.Get(), POLLIN, 0};
      int wait = -1;
      if (reaped_) {
        wait = 0;  // only drain what is already there
      } else {
        if (deadline_) {
          // Rounding up means 0.4 ms left gives a 1 ms poll instead of a busy loop at 0; capping
          // at 1 << 30 keeps the value within int.
          auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
          if (left.count() <= 0) return TimedOut();
          wait = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
        }
        // Without a pidfd, poll wakes at least every 50 ms so that TryReap notices the child's
        // end.
        if (!pidfd_) wait = wait < 0 ? 50 : std::min(wait, 50);
      }
      int ready = ::poll(fds, static_cast<nfds_t>(n), wait);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return SysError("poll", errno);
      }
      // The child is gone and nothing is readable, so pipes still held open by a grandchild are
      // left behind.
      if (ready == 0 && reaped_) break;
      for (int i = 0; i < pipes; ++i) {
        if (fds[i].revents == 0) continue;
        // POLLHUP also sets revents; the read then returns 0 and the pipe is closed below.
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          return SysError("read", errno);
        }
        if (got == 0) {
          owners[i]->Reset();
          continue;
        }
        // The stream is 1 for standard output and 2 for standard error.
        if (Error e = sink(owners[i] == &out_ ? 1 : 2, std::string_view(buf, static_cast<std::size_t>(got)))) {
          return e;
        }
      }
    }
    return {};
  }

  // Waits for the child to end and reaps it, bounded by the time-out.
  Error WaitExit() {
    while (true) {
      if (Error e = TryReap()) return e;
      if (reaped_) return {};
      int wait = -1;
      if (deadline_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
        if (left.count() <= 0) return TimedOut();
        wait = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
      }
      if (!pidfd_) wait = wait < 0 ? 50 : std::min(wait, 50);
      // Without a pidfd this poll only sleeps for the wait time before TryReap runs again.
      pollfd p{pidfd_.Get(), POLLIN, 0};  // a negative fd is ignored by poll
      if (::poll(&p, 1, wait) < 0 && errno != EINTR) return SysError("poll", errno);
    }
  }

  // SIGKILL to the child's whole process group, then reap the child.
  void Kill() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(-pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = st;
    reaped_ = true;
    // Once the child is reaped, the read ends are closed so that a later Pump returns at once.
    out_.Reset();
    err_.Reset();
    pidfd_.Reset();
  }

  void Fill(CommandResult& r) const {
    // Example: exit(3) gives ExitCode 3 and Signal 0; death by signal 9 gives ExitCode -1 and
    // Signal 9.
    if (WIFSIGNALED(status_)) {
      r.ExitCode = -1;
      r.Signal = WTERMSIG(status_);
    } else {
      r.ExitCode = WEXITSTATUS(status_);
      r.Signal = 0;
    }
  }

  bool HasTimedOut() const { return timedOut_; }

 private:
  Error TimedOut() {
    timedOut_ = true;
    return TimeoutError(cmd_);
  }

  Error TryReap() {
    if (reaped_) return {};
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      int err = errno;
      // Marking the child reaped stops Kill and the destructor from waiting for it again.
      reaped_ = true;  // nothing left to reap (SIGCHLD ignored elsewhere?)
      return SysError("wait", err);
    }
    // waitpid returns 0 while the child is still running, and then nothing changes.
    if (r == pid_) {
      status_ = st;
      reaped_ = true;
      pidfd_.Reset();
    }
    return {};
  }

  Command cmd_;
  std::optional<Clock::time_point> deadline_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool timedOut_ = false;
  int status_ = 0;
  Fd out_, err_, pidfd_;
};

class PosixStartedCommand final : public StartedCommand {
 public:
  explicit PosixStartedCommand(std::unique_ptr<Child> child) : child_(std::move(child)) {}

  Error ReadLines(const std::function<void(std::string_view)>& onLine, std::size_t maxLine) override {
    std::string pending;
    // The stream number is ignored because Start spawns the child without a separate standard
    // error pipe.
    Error e = child_->Pump([&](int, std::string_view data) -> Error {
      std::size_t start = 0;
      while (start < data.size()) {
        std::size_t nl = data.find('\n', start);
        std::string_view chunk = data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        pending.append(chunk);
        if (nl == std::string_view::npos) break;
        if (!pending.empty() && pending.back() == '\r') pending.pop_back();
        // Example: with maxLine 4, "abcd\r\n" buffers "abcd\r" (5 bytes, within the one byte of
        // slack), loses the carriage return and is delivered as 4 bytes.
        if (pending.size() > maxLine) return TooLong(maxLine);
        onLine(pending);
        pending.clear();
        start = nl + 1;
      }
      // A line that is still open may hold a carriage return that the line
      // feed will remove, hence the one byte of slack.
      if (pending.size() > maxLine + 1) return TooLong(maxLine);
      return {};
    });
    if (e) {
      // Only a timeout kills the child here; after other failures the child is left for Wait or
      // the destructor.
      if (child_->HasTimedOut()) child_->Kill();
      return e;
    }
    // The output ended without a final line feed, so the rest is delivered as the last line.
    if (!pending.empty()) {
      if (pending.back() == '\r') pending.pop_back();
      if (pending.size() > maxLine) return TooLong(maxLine);
      onLine(pending);
    }
    return {};
  }

  Result<CommandResult> Wait() override {
    // A second Wait returns the cached result instead of reaping again.
    if (result_) return *result_;
    // The discarding sink keeps draining the pipes, so the child never blocks on a full pipe while
    // being waited for.
    Error e = child_->Pump([](int, std::string_view) { return Error(); });
    if (!e) e = child_->WaitExit();
    if (e) {
      child_->Kill();
      return e;
    }
    CommandResult r;
    child_->Fill(r);
    result_ = r;
    return r;
  }

 private:
  static Error TooLong(std::size_t maxLine) {
    return Error("output line longer than " + std::to_string(maxLine) + " bytes");
  }

  std::unique_ptr<Child> child_;
  std::optional<CommandResult> result_;
};

}  // namespace

Result<CommandResult> PosixCommandRunner::Run(const Command& cmd) {
  Child child(cmd);
  if (Error e = child.Spawn(!cmd.MergeStderr)) return e;
  CommandResult r;
  Error e = child.Pump([&](int stream, std::string_view data) -> Error {
    // Both streams count toward the limit. Example: with MaxOutput 10, 8 bytes already held and 3
    // arriving, the call fails and the child is killed.
    if (r.Output.size() + r.Errors.size() + data.size() > cmd.MaxOutput) {
      return Error("\"" + cmd.Program + "\" wrote more than " + std::to_string(cmd.MaxOutput) + " bytes");
    }
    (stream == 1 ? r.Output : r.Errors).append(data);
    return {};
  });
  if (!e) e = child.WaitExit();
  if (e) {
    child.Kill();
    return e;
  }
  child.Fill(r);
  return r;
}

Result<std::unique_ptr<StartedCommand>> PosixCommandRunner::Start(const Command& cmd) {
  auto child = std::make_unique<Child>(cmd);
  // Without a separate error pipe, standard error is merged into standard output or sent to
  // /dev/null, as MergeStderr chooses.
  if (Error e = child->Spawn(false)) return e;
  return std::unique_ptr<StartedCommand>(std::make_unique<PosixStartedCommand>(std::move(child)));
}

CommandRunner& DefaultCommandRunner() {
  static PosixCommandRunner runner;
  return runner;
}

}  // namespace helpers
