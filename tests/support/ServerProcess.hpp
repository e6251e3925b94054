#pragma once

// The real program started by a test: its standard output and error are
// drained by a thread of their own (so the program never blocks on a full
// pipe), and every wait is bounded by a deadline.
//
// A test that lets the program bind the fixed ports (UDP 5005/5006, HTTP 8080)
// starts it inside testsupport::RunInOwnNetwork (IsolatedNetwork.hpp).

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// How a program is started beyond its path and arguments.
struct LaunchOptions {
  std::string cwd;                   // empty: the test's
  std::optional<std::string> argv0;  // argv[0] as the program sees it; default: the program's path
  bool searchPath = false;           // run argv0 as found on PATH instead of at `program`
  std::optional<std::string> path;   // PATH of the program; default: the test's
  int inheritFrom = -1;              // a descriptor handed to the program...
  int inheritAs = -1;                // ...under this number, without close-on-exec
  std::optional<rlimit> files;       // the program's descriptor limit; default: the test's
};

class ServerProcess {
 public:
  // Starts `program` with `args` (after argv[0], which is `program`) in
  // `cwd` (empty: the test's), standard input from /dev/null.
  // Throws std::runtime_error when it cannot be started.
  ServerProcess(std::string program, std::vector<std::string> args, std::string cwd = {});
  ServerProcess(std::string program, std::vector<std::string> args, const LaunchOptions& options);
  // Kills the program if it still runs.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t Pid() const { return pid_; }
  bool Signal(int sig) const;

  // Standard output and error so far, interleaved as they arrived.
  std::string Output() const;
  // Standard output alone, and standard error alone.
  std::string StdOut() const;
  std::string StdErr() const;
  // True once `needle` has appeared in the output; false at the deadline or
  // when the output ends first.
  bool WaitOutput(std::string_view needle, std::chrono::milliseconds timeout);
  // True once standard output holds `needle` at least `count` times.
  bool WaitStdOutCount(std::string_view needle, int count, std::chrono::milliseconds timeout);
  // The exit status once the program has ended; nullopt when it did not end
  // in time or was ended by a signal.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // The raw wait status once the program has ended (see waitpid).
  std::optional<int> WaitStatus(std::chrono::milliseconds timeout);

  // How often `needle` occurs in `text`.
  static int Count(std::string_view text, std::string_view needle);

 private:
  void drain(int outFd, int errFd);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string all_, out_, err_;
  bool eof_ = false;
};

}  // namespace testsupport
