#include "web/WorkerPool.hpp"

#include <algorithm>
#include <system_error>

#include "helpers/Log.hpp"
#include "helpers/LogLimiter.hpp"
#include "helpers/SafeGo.hpp"

namespace web {

namespace {

// Tells the processor that this is a busy wait (less power, and a sibling
// hyper-thread gets the core).
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

WorkerPool::Limits WithSpinFor(WorkerPool::Limits limits) {
  // On a single processor a spinning thread only takes the time of the one
  // that would give it work.
  if (std::thread::hardware_concurrency() < 2) limits.spin = std::chrono::microseconds(0);
  return limits;
}

}  // namespace

WorkerPool::WorkerPool(Limits limits, CheckAt checkAt, helpers::MonotonicClock now)
    : limits_(WithSpinFor(limits)),
      checkAt_(std::move(checkAt)),
      now_(now ? std::move(now) : helpers::MonotonicClock(helpers::SteadyNow)) {
  std::lock_guard lk(mu_);
  for (std::size_t i = 0; i < std::min(limits_.coreThreads, limits_.maxThreads); ++i) spawnLocked();
}

WorkerPool::~WorkerPool() {
  std::vector<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    queue_.clear();
    slow_.clear();
    queued_.store(0, std::memory_order_relaxed);
    workers = std::move(workers_);
  }
  cv_.notify_all();
  for (auto& w : workers) {
    if (w->thread.joinable()) w->thread.join();
  }
}

bool WorkerPool::Post(std::function<void()> task, bool slow) {
  std::chrono::nanoseconds checkAt{0};
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (stopping_ || queue_.size() + slow_.size() >= limits_.maxQueued) return false;
    (slow ? slow_ : queue_).push_back(std::move(task));
    publishLocked();
    // A spinning thread takes the task without being woken.
    wake = sleeping_ > 0 && queued_.load(std::memory_order_relaxed) > spinning_;
    if (runnableLocked() && busy_ == live_ && live_ < limits_.maxThreads) {
      if (live_ == 0) {
        spawnLocked();
      } else {
        checkAt = requestCheckLocked();
      }
    }
  }
  if (wake) cv_.notify_one();
  if (checkAt.count() != 0) checkAt_(checkAt);
  return true;
}

void WorkerPool::Check() {
  std::vector<std::thread> done;
  std::chrono::nanoseconds checkAt{0};
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    reapLocked(done);
    checkAsked_ = std::chrono::nanoseconds(0);
    const auto now = now_();

    if (runnableLocked() && busy_ == live_ && live_ < limits_.maxThreads) {
      std::chrono::nanoseconds latest{0};
      for (const auto& w : workers_) {
        if (w->busy) latest = std::max(latest, w->since);
      }
      if (now - latest >= limits_.growAfter) spawnLocked();
    }

    std::size_t exiting = 0;
    for (const auto& w : workers_) exiting += (!w->ended && w->exit) ? 1 : 0;
    if (live_ > limits_.coreThreads + exiting) {
      std::size_t surplus = live_ - limits_.coreThreads - exiting;
      bool told = false;
      for (auto& w : workers_) {
        if (surplus == 0) break;
        if (w->ended || w->busy || w->exit || now - w->since < limits_.idleExit) continue;
        w->exit = true;
        told = true;
        --surplus;
      }
      if (told) cv_.notify_all();
    }
    checkAt = requestCheckLocked();
  }
  for (auto& t : done) t.join();
  if (checkAt.count() != 0) checkAt_(checkAt);
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lk(mu_);
  return live_;
}

std::size_t WorkerPool::Busy() const {
  std::lock_guard lk(mu_);
  return busy_;
}

std::size_t WorkerPool::SlowBusy() const {
  std::lock_guard lk(mu_);
  return slowBusy_;
}

bool WorkerPool::runnableLocked() const {
  return !queue_.empty() || (!slow_.empty() && slowBusy_ < limits_.slowThreads);
}

void WorkerPool::publishLocked() {
  const std::size_t slow = slowBusy_ < limits_.slowThreads ? slow_.size() : 0;
  queued_.store(queue_.size() + slow, std::memory_order_release);
}

void WorkerPool::spawnLocked() {
  auto w = std::make_unique<Worker>();
  w->since = now_();
  Worker* me = w.get();
  try {
    w->thread = std::thread([this, me] {
      helpers::SetThreadName("http.worker");
      run(*me);
    });
  } catch (const std::system_error& e) {
    // Out of threads: the task waits for a running one.
    helpers::LimitedError("http worker could not start", {{"err", e.what()}});
    return;
  }
  workers_.push_back(std::move(w));
  ++live_;
}

void WorkerPool::reapLocked(std::vector<std::thread>& done) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->ended) {
      done.push_back(std::move((*it)->thread));  // it has left run and only returns
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

std::chrono::nanoseconds WorkerPool::nextCheckLocked() const {
  if (!checkAt_) return std::chrono::nanoseconds(0);
  std::chrono::nanoseconds next = std::chrono::nanoseconds::max();
  if (runnableLocked() && busy_ == live_ && live_ < limits_.maxThreads) {
    std::chrono::nanoseconds latest{0};
    for (const auto& w : workers_) {
      if (w->busy) latest = std::max(latest, w->since);
    }
    next = latest + limits_.growAfter;
  }
  if (live_ > limits_.coreThreads) {
    for (const auto& w : workers_) {
      if (!w->ended && !w->busy && !w->exit) next = std::min(next, w->since + limits_.idleExit);
    }
  }
  if (std::any_of(workers_.begin(), workers_.end(), [](const auto& w) { return w->ended; })) {
    // Threads that ended wait to be joined; the next check does it.
    next = std::min(next, now_());
  }
  return next == std::chrono::nanoseconds::max() ? std::chrono::nanoseconds(0) : next;
}

std::chrono::nanoseconds WorkerPool::requestCheckLocked() {
  const auto next = nextCheckLocked();
  if (next.count() == 0) return next;
  if (checkAsked_.count() != 0 && checkAsked_ <= next) return std::chrono::nanoseconds(0);
  checkAsked_ = next;
  return next;
}

void WorkerPool::run(Worker& me) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (stopping_) break;
    if (runnableLocked()) {
      // Quick tasks go first; a slow one only while the slow lane has room.
      const bool slow = queue_.empty();
      auto& from = slow ? slow_ : queue_;
      auto task = std::move(from.front());
      from.pop_front();
      if (slow) ++slowBusy_;
      publishLocked();
      me.exit = false;  // work came in before it left
      me.busy = true;
      me.since = now_();
      ++busy_;
      std::chrono::nanoseconds checkAt{0};
      // Every thread busy and tasks still waiting: the pool grows if this
      // lasts (the check asked for at Post may have been for a later time).
      if (busy_ == live_ && runnableLocked()) checkAt = requestCheckLocked();
      lk.unlock();
      if (checkAt.count() != 0) checkAt_(checkAt);
      try {
        task();
      } catch (...) {
        helpers::Recover("http worker");
      }
      task = nullptr;
      const auto idleFrom = now_();
      lk.lock();
      me.busy = false;
      me.since = idleFrom;
      --busy_;
      if (slow) {
        --slowBusy_;
        publishLocked();
      }
      if (live_ > limits_.coreThreads) {
        // An added thread that is idle now ends once it has been idle long enough.
        if (const auto at = requestCheckLocked(); at.count() != 0) {
          lk.unlock();
          checkAt_(at);
          lk.lock();
        }
      }
      continue;
    }
    if (me.exit) break;
    const bool spin = limits_.spin.count() > 0;
    if (spin && me.spinMisses < kSpinMissesBeforeSleep) {
      ++spinning_;
      lk.unlock();
      const auto until = std::chrono::steady_clock::now() + limits_.spin;
      for (unsigned i = 1; queued_.load(std::memory_order_acquire) == 0; ++i) {
        CpuRelax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
      }
      lk.lock();
      --spinning_;
      if (runnableLocked()) me.spinMisses = 0;
      if (runnableLocked() || stopping_ || me.exit) continue;
      ++me.spinMisses;
    }
    const auto asleep = spin ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    ++sleeping_;
    cv_.wait(lk, [&] { return stopping_ || me.exit || runnableLocked(); });
    --sleeping_;
    // Work that came while a spin would still have been looking: spin again.
    if (spin && runnableLocked() && std::chrono::steady_clock::now() - asleep < limits_.spin) me.spinMisses = 0;
  }
  me.ended = true;
  --live_;
  if (!stopping_ && checkAt_) {
    // Asks for the check that joins this thread.
    if (const auto at = requestCheckLocked(); at.count() != 0) {
      lk.unlock();
      checkAt_(at);
    }
  }
}

}  // namespace web
