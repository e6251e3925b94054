#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace helpers {

// A set of background tasks that can be waited for. Each task runs through
// SafeGo under its name; its end is signalled on every exit (also when it
// fails, and also when its thread could not be started), so Wait never hangs
// on a task that is gone. Destroying the group waits for its tasks.
class WaitGroup {
 public:
  WaitGroup() = default;
  ~WaitGroup() { Wait(); }
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Go(std::string name, std::function<void()> body);
  // Returns once every task started so far has ended.
  void Wait();

 private:
  void done();
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t running_ = 0;
};

}  // namespace helpers
