/*
 * Moves a request body from the strand to a worker through two fixed buffers. Each buffer's index
 * sits in one of three places: the free list, the ready queue or the single lent slot, all guarded
 * by one mutex. The strand takes a free buffer, fills it and puts it back as a piece. The worker's
 * TryNext lends out the oldest piece and returns the one lent before. Wake-ups and resume calls
 * are chosen under the lock but run only after it is released.
 */
#include "web/BodyPieces.hpp"

namespace web::detail {

// Both indices start free and storage_ starts empty, so no memory is allocated before the first
// TakeFree.
BodyPieces::BodyPieces(std::function<void(const BodyPieces*)> resume) : free_{0, 1}, resume_(std::move(resume)) {}

std::size_t BodyPieces::IndexOf(const char* buffer) const {
  // For example, a pointer 65536 bytes into storage_ gives index 1.
  return static_cast<std::size_t>(buffer - storage_.data()) / kPieceSize;
}

char* BodyPieces::TakeFree() {
  std::lock_guard lk(mu_);
  if (free_.empty()) {
    paused_ = true;
    return nullptr;
  }
  waitingForBytes_ = false;
  if (storage_.empty()) storage_.resize(2 * kPieceSize);
  const std::size_t i = free_.back();
  free_.pop_back();
  return storage_.data() + i * kPieceSize;
}

void BodyPieces::Put(char* buffer, std::size_t n, bool last) {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    const std::size_t i = IndexOf(buffer);
    // An empty piece, or one put after a failure, sends its buffer straight back to the free list
    // instead of queuing it.
    if (n > 0 && !failed_) {
      ready_.emplace_back(i, n);
    } else {
      free_.push_back(i);
    }
    last_ = last_ || last;
    wake = wakeConsumerLocked();
  }
  if (wake) wake();
}

void BodyPieces::Fail(helpers::Error err) {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    if (!failed_) failed_ = std::move(err);
    wake = wakeConsumerLocked();
  }
  if (wake) wake();
}

void BodyPieces::ReleaseIfIdle() {
  std::lock_guard lk(mu_);
  waitingForBytes_ = true;
  if (free_.size() == 2) std::vector<char>().swap(storage_);
}

bool BodyPieces::Failed() const {
  std::lock_guard lk(mu_);
  return static_cast<bool>(failed_);
}

bool BodyPieces::Complete() const {
  std::lock_guard lk(mu_);
  return last_ && !failed_;
}

std::function<void()> BodyPieces::wakeConsumerLocked() {
  // Only one consumer call is outstanding at a time: consuming_ stays set until TryNext finds
  // nothing, and nothing is woken once the end has been handed over.
  if (!consumer_ || consuming_ || handedEnd_) return nullptr;
  if (!failed_ && ready_.empty() && !last_) return nullptr;
  consuming_ = true;
  return consumer_;
}

bool BodyPieces::returnLentLocked() {
  if (!lent_) return false;
  free_.push_back(*lent_);
  lent_.reset();
  // Neither buffer out while the strand waits for bytes: no memory is held
  // until they come.
  if (free_.size() == 2 && waitingForBytes_) std::vector<char>().swap(storage_);
  return std::exchange(paused_, false);
}

void BodyPieces::Consume(std::function<void()> ready) {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    consumer_ = std::move(ready);
    wake = wakeConsumerLocked();
  }
  if (wake) wake();
}

std::optional<helpers::Result<std::string_view>> BodyPieces::TryNext() {
  std::unique_lock lk(mu_);
  // The previous piece is released only here, so its view stays valid until the next TryNext.
  if (returnLentLocked()) {
    lk.unlock();
    resume_(this);
    lk.lock();
  }
  std::optional<helpers::Result<std::string_view>> out;
  // A failure is reported ahead of any pieces still queued.
  if (failed_) {
    out.emplace(failed_);
  } else if (!ready_.empty()) {
    const auto [i, n] = ready_.front();
    ready_.pop_front();
    lent_ = i;
    out.emplace(std::string_view(storage_.data() + i * kPieceSize, n));
    return out;
  } else if (last_) {
    out.emplace(std::string_view{});
  } else {
    // Clearing consuming_ lets the next Put or Fail wake the consumer again.
    consuming_ = false;
    return out;
  }
  // The end or the failure: nothing more for the consumer.
  handedEnd_ = true;
  // The callable is moved out so that its captures are destroyed after the lock is released.
  auto gone = std::move(consumer_);
  consumer_ = nullptr;
  lk.unlock();
  return out;
}

}  // namespace web::detail
