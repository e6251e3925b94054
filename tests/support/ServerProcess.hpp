#pragma once

// The real program started by a test: its standard output and error are
// drained into one text by a thread of their own (so the program never
// blocks on a full pipe), and every wait is bounded by a deadline.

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

class ServerProcess {
 public:
  // Starts `program` with `args` (after argv[0], which is `program`) in
  // `cwd` (empty: the test's), standard input from /dev/null.
  // Throws std::runtime_error when it cannot be started.
  ServerProcess(std::string program, std::vector<std::string> args, std::string cwd = {});
  // Kills the program if it still runs.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t Pid() const { return pid_; }
  bool Signal(int sig) const;

  // Standard output and error so far, interleaved as written.
  std::string Output() const;
  // True once `needle` has appeared in the output; false at the deadline or
  // when the output ends first.
  bool WaitOutput(std::string_view needle, std::chrono::milliseconds timeout);
  // The exit status once the program has ended; nullopt when it did not end
  // in time or was ended by a signal.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);

 private:
  void drain(int fd);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool eof_ = false;
};

}  // namespace testsupport
