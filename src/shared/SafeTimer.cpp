#include "shared/SafeTimer.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <thread>
#include <utility>

#include "helpers/Log.hpp"
#include "helpers/SafeGo.hpp"

namespace shared {

namespace {

// One action on the steady scheduler. The state moves once from pending to
// either started (the thread runs it) or stopped (Stop won).
struct SteadyEntry {
  enum State : int { Pending, Started, Stopped };
  std::atomic<int> state{Pending};
  std::function<void()> action;
};

class SteadyHandle final : public TimerHandle {
 public:
  explicit SteadyHandle(std::shared_ptr<SteadyEntry> e) : e_(std::move(e)) {}
  bool Stop() override {
    int expected = SteadyEntry::Pending;
    return e_->state.compare_exchange_strong(expected, SteadyEntry::Stopped);
  }

 private:
  std::shared_ptr<SteadyEntry> e_;
};

class SteadyScheduler final : public TimerScheduler {
 public:
  SteadyScheduler() : thread_([this] { run(); }) {}
  ~SteadyScheduler() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  std::shared_ptr<TimerHandle> AfterFunc(std::chrono::nanoseconds delay, std::function<void()> action) override {
    auto entry = std::make_shared<SteadyEntry>();
    entry->action = std::move(action);
    const auto due = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
    {
      std::lock_guard lock(mu_);
      queue_.emplace(std::make_pair(due, seq_++), entry);
    }
    cv_.notify_all();
    return std::make_shared<SteadyHandle>(std::move(entry));
  }

 private:
  using Key = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;

  void run() {
    helpers::SetThreadName("timers");
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (std::chrono::steady_clock::now() < first->first.first) {
        cv_.wait_until(lock, first->first.first);
        continue;
      }
      std::shared_ptr<SteadyEntry> entry = std::move(first->second);
      queue_.erase(first);
      int expected = SteadyEntry::Pending;
      if (!entry->state.compare_exchange_strong(expected, SteadyEntry::Started)) continue;  // stopped
      lock.unlock();
      try {
        entry->action();
      } catch (const std::exception& e) {
        helpers::LogError("timer action failed", {{"error", e.what()}});
      } catch (...) {
        helpers::LogError("timer action failed", {{"error", "unknown exception"}});
      }
      entry.reset();  // release what the action holds outside the lock
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::uint64_t seq_ = 0;
  std::map<Key, std::shared_ptr<SteadyEntry>> queue_;
  std::thread thread_;  // last: started after the members above exist
};

}  // namespace

std::shared_ptr<TimerScheduler> SteadyTimerScheduler() {
  static const std::shared_ptr<TimerScheduler> instance = std::make_shared<SteadyScheduler>();
  return instance;
}

SafeTimer::SafeTimer(std::shared_ptr<TimerScheduler> scheduler)
    : scheduler_(scheduler ? std::move(scheduler) : SteadyTimerScheduler()) {}

SafeTimer::~SafeTimer() { Stop(); }

void SafeTimer::AfterFunc(std::chrono::nanoseconds delay, std::function<void()> action) {
  Reset(delay, std::move(action));
}

bool SafeTimer::Stop() {
  std::lock_guard lock(mu_);
  if (!timer_) return false;
  const bool stopped = timer_->Stop();
  timer_.reset();
  return stopped;
}

std::shared_ptr<TimerHandle> SafeTimer::Get() const {
  std::lock_guard lock(mu_);
  return timer_;
}

void SafeTimer::Reset(std::chrono::nanoseconds delay, std::function<void()> action) {
  std::lock_guard lock(mu_);
  if (timer_) timer_->Stop();
  timer_ = scheduler_->AfterFunc(delay, std::move(action));
}

}  // namespace shared
