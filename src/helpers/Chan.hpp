#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace helpers {

// A wake-up flag that several queues can raise; lets one thread wait on more
// than one queue at once (see Select below). With a call-back, whoever raises
// it also runs the call-back, so a consumer that holds no thread (a stream
// fed on an I/O executor) hears of new items too. The call-back runs on the
// raising thread, possibly under a lock of the queue's producer: it must only
// hand the work on (post it), never wait or call back into the producer.
class Notifier {
 public:
  Notifier() = default;
  explicit Notifier(std::function<void()> onNotify) : onNotify_(std::move(onNotify)) {}

  void Notify() {
    {
      std::lock_guard lk(mu_);
      ++gen_;
    }
    cv_.notify_all();
    if (onNotify_) onNotify_();
  }
  std::uint64_t Generation() const {
    std::lock_guard lk(mu_);
    return gen_;
  }
  // Waits until the generation differs from `seen`, the deadline passes or a
  // stop is requested. Returns the current generation.
  template <class Clock, class Dur>
  std::uint64_t WaitChange(std::uint64_t seen, std::chrono::time_point<Clock, Dur> deadline, std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, st, deadline, [&] { return gen_ != seen; });
    return gen_;
  }
  std::uint64_t WaitChange(std::uint64_t seen, std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, st, [&] { return gen_ != seen; });
    return gen_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::uint64_t gen_ = 0;
  const std::function<void()> onNotify_;
};

enum class ChanStatus { Ok, Full, Closed, Cancelled, Timeout };

// Bounded multi-producer multi-consumer queue.
//  - TrySend never waits: a full or closed queue is reported.
//  - Send waits for room (cancellable through a stop token).
//  - Recv waits for an item; after Close the remaining items are still
//    delivered, then Recv reports the end.
//  - Capacity 0 is a hand-over: Send returns only once a receiver took the
//    item, and TrySend succeeds only while a receiver is waiting.
template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  std::size_t Capacity() const { return cap_; }

  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  ChanStatus TrySend(T v) {
    Wake w;
    {
      std::lock_guard lk(mu_);
      if (closed_) return ChanStatus::Closed;
      if (!roomLocked()) return ChanStatus::Full;
      items_.emplace_back(++sent_, std::move(v));
      w = wakeLocked();
    }
    w.Deliver(cv_);
    return ChanStatus::Ok;
  }

  ChanStatus Send(T v, std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    if (cap_ > 0) {
      if (!waitLocked(lk, st, [&] { return closed_ || items_.size() < cap_; })) return ChanStatus::Cancelled;
      if (closed_) return ChanStatus::Closed;
      items_.emplace_back(++sent_, std::move(v));
      Wake w = wakeLocked();
      lk.unlock();
      w.Deliver(cv_);
      return ChanStatus::Ok;
    }
    // Hand-over: queue the item, then wait until a receiver took it.
    if (closed_) return ChanStatus::Closed;
    const std::uint64_t mine = ++sent_;
    items_.emplace_back(mine, std::move(v));
    Wake w = wakeLocked();
    lk.unlock();
    w.Deliver(cv_);
    lk.lock();
    const bool woke = waitLocked(lk, st, [&] { return lastTaken_ >= mine || closed_; });
    if (lastTaken_ >= mine) return ChanStatus::Ok;
    // Not taken: withdraw it (items carry increasing ids and leave in order).
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->first == mine) {
        items_.erase(it);
        break;
      }
    }
    return woke ? ChanStatus::Closed : ChanStatus::Cancelled;
  }

  // Waits for an item; nullopt when the queue is closed and empty or the stop is requested.
  std::optional<T> Recv(std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    ++waiting_;
    wakeNotifiersLocked();
    cv_.notify_all();
    const bool ok = waitLocked(lk, st, [&] { return !items_.empty() || closed_; });
    --waiting_;
    if (!ok || items_.empty()) return std::nullopt;
    return popLocked(lk);
  }

  // As Recv, but gives up at the deadline (status Timeout).
  template <class Clock, class Dur>
  std::optional<T> RecvUntil(std::chrono::time_point<Clock, Dur> deadline, ChanStatus* status = nullptr,
                             std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    ++waiting_;
    wakeNotifiersLocked();
    cv_.notify_all();
    ++sleepers_;
    const bool ok = cv_.wait_until(lk, st, deadline, [&] { return !items_.empty() || closed_; });
    --sleepers_;
    --waiting_;
    if (!ok || items_.empty()) {
      if (status) {
        *status = closed_ ? ChanStatus::Closed : (st.stop_requested() ? ChanStatus::Cancelled : ChanStatus::Timeout);
      }
      return std::nullopt;
    }
    if (status) *status = ChanStatus::Ok;
    return popLocked(lk);
  }

  std::optional<T> TryRecv() {
    std::unique_lock lk(mu_);
    if (items_.empty()) return std::nullopt;
    return popLocked(lk);
  }

  // Moves every item queued at this moment to the end of `out`, in order,
  // under one lock; returns how many. Never waits.
  std::size_t TryRecvAll(std::vector<T>& out) {
    std::size_t n = 0;
    Wake w;
    {
      std::lock_guard lk(mu_);
      n = items_.size();
      if (n == 0) return 0;
      for (auto& item : items_) out.push_back(std::move(item.second));
      lastTaken_ = items_.back().first;
      items_.clear();
      w = wakeLocked();
    }
    w.Deliver(cv_);
    return n;
  }

  // No further sends; receivers drain what is queued. Idempotent.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    wake();
  }

  // Registers a notifier raised on every send, close and waiting receiver.
  void Subscribe(std::shared_ptr<Notifier> n) {
    std::lock_guard lk(mu_);
    notifiers_.push_back(std::move(n));
  }

 private:
  bool roomLocked() const {
    if (cap_ > 0) return items_.size() < cap_;
    return waiting_ > items_.size();
  }

  T popLocked(std::unique_lock<std::mutex>& lk) {
    lastTaken_ = items_.front().first;
    T v = std::move(items_.front().second);
    items_.pop_front();
    Wake w = wakeLocked();
    lk.unlock();
    w.Deliver(cv_);
    return v;
  }

  void wakeNotifiersLocked() {
    for (auto& n : notifiers_) n->Notify();
  }

  // Every wait on cv_ goes through here (or counts itself the same way), so
  // that a change nobody waits for costs no wake-up: the count path puts an
  // item per record into queues that are drained without waiting.
  template <class Pred>
  bool waitLocked(std::unique_lock<std::mutex>& lk, std::stop_token& st, Pred pred) {
    ++sleepers_;
    const bool ok = cv_.wait(lk, st, pred);
    --sleepers_;
    return ok;
  }

  // Whom a change must wake, taken under mu_ in the same critical section as
  // the change and delivered after mu_ is released. A waiter tests its
  // condition under mu_ before it sleeps and is counted in sleepers_ from
  // then on, so it either sees the change itself or is counted here.
  struct Wake {
    bool sleepers = false;
    std::vector<std::shared_ptr<Notifier>> notifiers;
    void Deliver(std::condition_variable_any& cv) {
      if (sleepers) cv.notify_all();
      for (auto& n : notifiers) n->Notify();
    }
  };
  Wake wakeLocked() const {
    Wake w;
    w.sleepers = sleepers_ > 0;
    if (!notifiers_.empty()) w.notifiers = notifiers_;
    return w;
  }

  void wake() {
    Wake w;
    {
      std::lock_guard lk(mu_);
      w = wakeLocked();
    }
    w.Deliver(cv_);
  }

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::pair<std::uint64_t, T>> items_;  // (id, item)
  std::vector<std::shared_ptr<Notifier>> notifiers_;
  std::size_t waiting_ = 0;   // receivers waiting: a hand-over has room for each
  std::size_t sleepers_ = 0;  // threads waiting on cv_, senders included
  std::uint64_t sent_ = 0;
  std::uint64_t lastTaken_ = 0;
  bool closed_ = false;
};

}  // namespace helpers
