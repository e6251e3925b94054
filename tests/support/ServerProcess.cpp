/*
 * Starts a program as a child process with its standard output and error on pipes, drains both on
 * a reader thread, and lets tests wait, up to a deadline, for text or for the exit status. The
 * constructor builds argv and the environment before the fork. The child then rewires its
 * descriptors and execs, while the parent keeps only the read ends for drain. drain appends each
 * chunk under mu_ and notifies cv_, and it sets eof_ once both pipes are closed. WaitStatus takes
 * eof_ as the sign the program has ended and only then calls waitpid. The destructor kills and
 * reaps a program not yet reaped, then joins the reader.
 */
#include "support/ServerProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace testsupport {

namespace {

LaunchOptions InDirectory(std::string cwd) {
  LaunchOptions o;
  o.cwd = std::move(cwd);
  return o;
}

}  // namespace

ServerProcess::ServerProcess(std::string program, std::vector<std::string> args, std::string cwd)
    : ServerProcess(std::move(program), std::move(args), InDirectory(std::move(cwd))) {}

ServerProcess::ServerProcess(std::string program, std::vector<std::string> args, const LaunchOptions& options) {
  int out[2], err[2];
  // O_CLOEXEC keeps these pipe ends out of the program. The copies that dup2 makes on 1 and 2 in
  // the child lose the flag and survive exec.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> all;
  // For program "/bin/srv" and args {"-v"}, this gives argv {"/bin/srv", "-v", nullptr}. The
  // pointers refer into `all`, which stays alive across the fork.
  all.push_back(options.argv0.value_or(program));
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Built before the fork: only async-signal-safe calls may follow it.
  std::vector<std::string> envText;
  std::vector<char*> env;
  if (options.path) {
    for (char** e = environ; *e != nullptr; ++e) {
      // Every entry except PATH is copied and the new PATH is appended, so the program sees
      // exactly one PATH.
      if (std::string_view(*e).substr(0, 5) != "PATH=") envText.emplace_back(*e);
    }
    envText.push_back("PATH=" + *options.path);
    for (auto& e : envText) env.push_back(e.data());
    env.push_back(nullptr);
  }
  // Without options.path, the test's own environment passes through unchanged.
  char** const envp = options.path ? env.data() : environ;

  pid_ = ::fork();
  if (pid_ < 0) {
    // All four ends are closed because no child exists to use them.
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    // Standard input comes from /dev/null, so a read gets end of file. If the open fails, the
    // inherited input stays.
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (options.inheritFrom >= 0) ::dup2(options.inheritFrom, options.inheritAs);  // dup2 clears close-on-exec
    // Exit code 126 marks a setup step that failed in the child, and 127 marks a failed exec;
    // WaitExit reports both.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    if (options.files && ::setrlimit(RLIMIT_NOFILE, &*options.files) != 0) ::_exit(126);
    // The mask is cleared because exec keeps blocked signals, and a mask inherited from the
    // forking thread would hold back the signals a test sends.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.searchPath) {
      environ = envp;  // the search reads PATH from here
      ::execvp(argv[0], argv.data());
    } else {
      ::execve(program.c_str(), argv.data(), envp);
    }
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends were closed just above, so the pipes report end of file once the
  // program's side closes.
  reader_ = std::thread([this, o = out[0], e = err[0]] { drain(o, e); });
}

ServerProcess::~ServerProcess() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    // The waitpid call is retried on EINTR, so the killed child is reaped.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // Killing the program ends its output, which lets drain finish before this join.
  if (reader_.joinable()) reader_.join();
}

void ServerProcess::drain(int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    // There is no poll time-out; the call returns when either pipe has data or is closed.
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed pipe is marked with -1, which poll ignores.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      // A read of 0 is end of file; the loop ends when both pipes have reached it.
      if (r <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::lock_guard lock(mu_);
      all_.append(buf, static_cast<std::size_t>(r));
      (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(r));
      cv_.notify_all();
    }
  }
  for (const auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  std::lock_guard lock(mu_);
  // eof_ is set after a poll failure too, so no waiter blocks past the reader's end.
  eof_ = true;
  cv_.notify_all();
}

// Once the child is reaped, its pid may belong to another process, so no signal is sent.
bool ServerProcess::Signal(int sig) const { return !reaped_ && ::kill(pid_, sig) == 0; }

std::string ServerProcess::Output() const {
  std::lock_guard lock(mu_);
  return all_;
}

std::string ServerProcess::StdOut() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ServerProcess::StdErr() const {
  std::lock_guard lock(mu_);
  return err_;
}

int ServerProcess::Count(std::string_view text, std::string_view needle) {
  int n = 0;
  // The search resumes one past each match, so overlapping matches count: "aaa" with needle "aa"
  // gives 2.
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool ServerProcess::WaitOutput(std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The wait also ends at end of output, so the needle is checked again and the call returns false
  // when the output ended without it.
  return cv_.wait_for(lock, timeout, [&] { return all_.find(needle) != std::string::npos || eof_; }) &&
         all_.find(needle) != std::string::npos;
}

bool ServerProcess::WaitStdOutCount(std::string_view needle, int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return Count(out_, needle) >= count || eof_; });
  return Count(out_, needle) >= count;
}

std::optional<int> ServerProcess::WaitStatus(std::chrono::milliseconds timeout) {
  if (!reaped_) {
    {
      // The output ends when the program does.
      std::unique_lock lock(mu_);
      // If the output is still open at the deadline, the program is taken as still running.
      if (!cv_.wait_for(lock, timeout, [&] { return eof_; })) return std::nullopt;
    }
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r != pid_) return std::nullopt;
    // The status is cached, so later calls return it without waiting.
    reaped_ = true;
    status_ = status;
  }
  return status_;
}

std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
  const auto status = WaitStatus(timeout);
  // A program ended by a signal is not WIFEXITED and yields nullopt.
  if (!status || !WIFEXITED(*status)) return std::nullopt;
  return WEXITSTATUS(*status);
}

}  // namespace testsupport
