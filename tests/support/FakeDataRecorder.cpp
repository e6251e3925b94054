/*
 * Records each Write's time stamp and items under a mutex and wakes WaitForWrites, which returns
 * the writes seen once n have arrived or the time-out has passed.
 */
#include "support/FakeDataRecorder.hpp"

namespace testsupport {

void FakeDataRecorder::Write(std::int64_t unixMillis, std::vector<helpers::IntegratedData> data) {
  {
    std::lock_guard lk(mu_);
    writes_.emplace_back(unixMillis, std::move(data));
  }
  cv_.notify_all();
}

std::vector<FakeDataRecorder::Written> FakeDataRecorder::Writes() const {
  std::lock_guard lk(mu_);
  return writes_;
}

std::vector<FakeDataRecorder::Written> FakeDataRecorder::WaitForWrites(std::size_t n,
                                                                       std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return writes_.size() >= n; });
  return writes_;
}

}  // namespace testsupport
