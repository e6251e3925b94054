#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The threads on which request handlers run, apart from the I/O threads, so
// that a handler may block (a restart that waits, a device call of seconds,
// HDF5 work) without holding up any socket. The pool starts with no thread,
// adds one whenever a task is queued and no thread is free, up to `maxThreads`;
// beyond that tasks wait in a bounded queue. A thread idle for `idleExit`
// ends, down to `keepThreads`.
namespace web {

class WorkerPool {
 public:
  struct Limits {
    std::size_t maxThreads = 32;
    std::size_t keepThreads = 2;
    std::size_t maxQueued = 4096;
    std::chrono::milliseconds idleExit = std::chrono::seconds(30);
  };

  explicit WorkerPool(Limits limits);
  // Waits for the running tasks to end; queued ones are dropped.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; false when the queue is full or the pool is stopping (the
  // task is then not run). Never waits.
  bool Post(std::function<void()> task);
  // Threads now.
  std::size_t Threads() const;

 private:
  void Run();

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ended_;  // threads that left and wait to be joined
  std::size_t idle_ = 0;
  std::size_t live_ = 0;
  bool stopping_ = false;
};

}  // namespace web
