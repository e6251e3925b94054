#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace simulation {

// A set of background tasks that can be waited for. Each task runs through
// helpers::SafeGo under its name; its end is signalled on every exit (also
// when it fails, and also when its thread could not be started), so Wait
// never hangs on a task that is gone.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Go(std::string name, std::function<void()> body);
  // Returns once every task started so far has ended.
  void Wait();

 private:
  struct Token;
  void done();

  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t running_ = 0;
};

}  // namespace simulation
