#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "helpers/Clock.hpp"

// The threads on which request handlers run, apart from the I/O threads, so
// that a handler may block (a restart that waits, a device call of seconds,
// HDF5 work) without holding up any socket.
//
// A fixed core of `coreThreads` starts with the pool and stays for its whole
// life; it carries every short request. The pool grows by one thread only
// when a task waits and every thread has been busy with one task for longer
// than `growAfter` (a handler that blocks), up to the hard limit
// `maxThreads`; a thread added so ends after `idleExit` without work. Short
// requests queued behind busy threads never grow the pool: they wait for
// the next free thread. Beyond `maxQueued` waiting tasks Post refuses.
//
// Work that may block for seconds (a device request) is posted to the slow
// lane: at most `slowThreads` threads run such tasks at once, the rest wait
// in their queue holding no thread, so that `maxThreads - slowThreads`
// threads always remain for quick tasks, which go first.
//
// An idle thread keeps looking at the queue for `spin` before it sleeps, so
// that under load a task is handed over without a system call, but only
// while spinning pays: after kSpinMissesBeforeSleep spins in a row that
// found nothing it goes to sleep at once, and it spins again once a task
// comes within `spin` of its falling asleep (a spin would have caught it).
//
// The pool keeps no timer of its own: it tells its owner (`checkAt`) when it
// next needs Check to be called, and reads the time from `now`; the server
// runs Check on a timer of its I/O threads, tests call it after moving a
// clock of their own.
namespace web {

class WorkerPool {
 public:
  // Fruitless spins in a row after which an idle thread sleeps at once.
  static constexpr unsigned kSpinMissesBeforeSleep = 4;

  struct Limits {
    std::size_t coreThreads = 1;
    std::size_t maxThreads = 32;
    std::size_t slowThreads = 24;  // at most; below maxThreads
    std::size_t maxQueued = 4096;
    std::chrono::milliseconds growAfter = std::chrono::milliseconds(50);
    std::chrono::milliseconds idleExit = std::chrono::seconds(30);
    std::chrono::microseconds spin = std::chrono::microseconds(50);
  };
  // Asks for Check to be called at (or soon after) the given monotonic time.
  // Called without the pool's lock held, from the thread that posts or that
  // runs Check; may be called again with an earlier time before the first
  // one has come.
  using CheckAt = std::function<void(std::chrono::nanoseconds)>;

  // Starts the core threads. Without `checkAt` the pool never grows or
  // shrinks beyond its core.
  explicit WorkerPool(Limits limits, CheckAt checkAt = {}, helpers::MonotonicClock now = helpers::SteadyNow);
  // Waits for the running tasks to end; queued ones are dropped.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; false when the queue is full or the pool is stopping (the
  // task is then not run). Never waits.
  bool Post(std::function<void()> task, bool slow = false);
  // Adds a thread when a task waits and every thread has been busy for
  // longer than growAfter; ends added threads idle for longer than idleExit.
  void Check();

  // Threads now.
  std::size_t Threads() const;
  // Threads running a task now.
  std::size_t Busy() const;
  // Threads running a slow-lane task now.
  std::size_t SlowBusy() const;

 private:
  struct Worker {
    std::thread thread;
    bool busy = false;
    bool exit = false;                  // told to end (idle too long)
    bool ended = false;                 // has left its loop; waits to be joined
    std::chrono::nanoseconds since{0};  // busy: when its task started; idle: when it became idle
    unsigned spinMisses = 0;            // fruitless spins in a row; its own thread's only
  };

  void run(Worker& me);
  void spawnLocked();
  void reapLocked(std::vector<std::thread>& done);
  // A task waits that a free thread may take now; under mu_.
  bool runnableLocked() const;
  // Publishes the count of such tasks to spinning threads; under mu_.
  void publishLocked();
  // When Check is next needed (zero: not needed); under mu_.
  std::chrono::nanoseconds nextCheckLocked() const;
  // Takes the time of the next check to ask for, when it is earlier than the
  // one asked for already (zero: none to ask for); under mu_.
  std::chrono::nanoseconds requestCheckLocked();

  const Limits limits_;
  const CheckAt checkAt_;
  const helpers::MonotonicClock now_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::deque<std::function<void()>> slow_;  // the slow lane's waiting tasks
  std::atomic<std::size_t> queued_{0};      // runnable tasks, read by spinning threads without the lock
  std::vector<std::unique_ptr<Worker>> workers_;
  std::size_t live_ = 0;  // workers that have not ended
  std::size_t busy_ = 0;
  std::size_t slowBusy_ = 0;
  std::size_t spinning_ = 0;                // idle workers still looking at the queue
  std::size_t sleeping_ = 0;                // idle workers waiting on cv_
  std::chrono::nanoseconds checkAsked_{0};  // the check asked for and not yet run (zero: none)
  bool stopping_ = false;
};

}  // namespace web
