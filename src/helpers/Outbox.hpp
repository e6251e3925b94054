#pragma once

// A bounded queue without a lock, for items that one task emits and the same
// task (or one that takes over after a hand-over that orders them, such as a
// Chan or a WaitGroup) collects: what a channel worker emits per record on
// the count path, where a lock per record would cost more than the record.
// The send side behaves as Chan::TrySend: never waits, a full outbox reports
// Full and keeps what it holds. Not safe for two tasks at the same time.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "helpers/Chan.hpp"

namespace helpers {

template <class T>
class Outbox {
 public:
  // Holds at most `capacity` items; room is taken as items come, not up front.
  explicit Outbox(std::size_t capacity) : cap_(capacity) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  std::size_t Capacity() const { return cap_; }
  std::size_t Size() const { return items_.size() - head_; }

  ChanStatus TrySend(T v) {
    if (Size() >= cap_) return ChanStatus::Full;
    items_.push_back(std::move(v));
    return ChanStatus::Ok;
  }

  // The oldest item, or nullopt when empty.
  std::optional<T> TryRecv() {
    if (head_ == items_.size()) return std::nullopt;
    T v = std::move(items_[head_++]);
    if (head_ == items_.size()) clear();
    return v;
  }

  // Moves every item to the end of `out`, in order; returns how many.
  std::size_t TryRecvAll(std::vector<T>& out) {
    const std::size_t n = Size();
    for (std::size_t i = head_; i < items_.size(); ++i) out.push_back(std::move(items_[i]));
    clear();
    return n;
  }

 private:
  void clear() {
    items_.clear();  // keeps its room for the next round
    head_ = 0;
  }

  std::size_t cap_;
  std::size_t head_ = 0;  // items before it were taken
  std::vector<T> items_;
};

}  // namespace helpers
