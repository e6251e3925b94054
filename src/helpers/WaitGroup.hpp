#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace helpers {

// Counts running tasks started through SafeGo; every exit of a task is
// signalled, also one whose thread could not be started.
class WaitGroup {
 public:
  void Go(std::string name, std::function<void()> body);
  void Wait();

 private:
  void done();
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t running_ = 0;
};

}  // namespace helpers
