#pragma once

// A TimerScheduler whose clock only moves when a test advances it. Due
// actions run on the thread that calls Advance, in the order of their due
// times (ties in the order they were scheduled), outside the scheduler's lock,
// so an action may schedule or stop timers itself.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "shared/SafeTimer.hpp"

namespace testsupport {

class ManualScheduler final : public shared::TimerScheduler {
 public:
  std::shared_ptr<shared::TimerHandle> AfterFunc(std::chrono::nanoseconds delay, std::function<void()> action) override {
    auto e = std::make_shared<Entry>();
    e->action = std::move(action);
    std::lock_guard lock(mu_);
    e->due = now_ + delay;
    e->seq = seq_++;
    entries_.push_back(e);
    return std::make_shared<Handle>(e);
  }

  // Moves the clock forward by `d`, running every action that falls due.
  void Advance(std::chrono::nanoseconds d) {
    std::unique_lock lock(mu_);
    const auto target = now_ + d;
    for (;;) {
      std::shared_ptr<Entry> next;
      std::size_t at = 0;
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        const auto& e = entries_[i];
        if (e->due > target) continue;
        if (!next || e->due < next->due || (e->due == next->due && e->seq < next->seq)) {
          next = e;
          at = i;
        }
      }
      if (!next) break;
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
      int expected = Entry::Pending;
      if (!next->state.compare_exchange_strong(expected, Entry::Started)) continue;
      now_ = next->due;
      lock.unlock();
      next->action();
      lock.lock();
    }
    now_ = target;
  }

  // Actions scheduled and neither run nor stopped.
  std::size_t Pending() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& e : entries_) n += e->state.load() == Entry::Pending ? 1 : 0;
    return n;
  }

  std::chrono::nanoseconds Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }

 private:
  struct Entry {
    enum : int { Pending, Started, Stopped };
    std::atomic<int> state{Pending};
    std::chrono::nanoseconds due{0};
    std::uint64_t seq = 0;
    std::function<void()> action;
  };
  struct Handle final : shared::TimerHandle {
    explicit Handle(std::shared_ptr<Entry> e) : e(std::move(e)) {}
    bool Stop() override {
      int expected = Entry::Pending;
      return e->state.compare_exchange_strong(expected, Entry::Stopped);
    }
    std::shared_ptr<Entry> e;
  };

  mutable std::mutex mu_;
  std::chrono::nanoseconds now_{0};
  std::uint64_t seq_ = 0;
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace testsupport
