/*
 * Stores text and binary payloads under mu_ in send order and wakes waiters through cv_; CloseAll
 * only counts its calls and leaves the stored payloads. WaitForTexts and WaitForBinaries return
 * whatever has arrived, even when the time-out passed before n.
 */
#include "support/FakeBroadcaster.hpp"

#include <utility>

namespace testsupport {

void FakeBroadcaster::CloseAll() {
  std::lock_guard lk(mu_);
  // Not notified, since no waiter waits on close calls.
  ++closeAll_;
}

void FakeBroadcaster::SendAll(std::string bytes) {
  {
    std::lock_guard lk(mu_);
    texts_.push_back(std::move(bytes));
  }
  cv_.notify_all();
}

void FakeBroadcaster::SendAllBinary(std::string bytes) {
  {
    std::lock_guard lk(mu_);
    binaries_.push_back(std::move(bytes));
  }
  cv_.notify_all();
}

std::vector<std::string> FakeBroadcaster::Texts() const {
  std::lock_guard lk(mu_);
  return texts_;
}

std::vector<std::string> FakeBroadcaster::Binaries() const {
  std::lock_guard lk(mu_);
  return binaries_;
}

int FakeBroadcaster::CloseAllCalls() const {
  std::lock_guard lk(mu_);
  return closeAll_;
}

std::vector<std::string> FakeBroadcaster::WaitForTexts(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return texts_.size() >= n; });
  return texts_;
}

std::vector<std::string> FakeBroadcaster::WaitForBinaries(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return binaries_.size() >= n; });
  return binaries_;
}

}  // namespace testsupport
