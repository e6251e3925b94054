/*
 * Records each status command under one mutex and wakes waiters through a condition variable, so a
 * test thread can block in WaitForCommands until the code under test has sent enough. Every
 * sending method goes through record, which appends first and only then returns the scripted
 * failure, so a failed command still appears in Commands.
 */
#include "support/FakeMCUProxy.hpp"

#include <utility>

namespace testsupport {

helpers::Error FakeMCUProxy::record(Command c) {
  helpers::Error result;
  {
    std::lock_guard lk(mu_);
    commands_.push_back(c);
    // The failure is read under the same lock as the append, so a concurrent FailWith either
    // applies to this command fully or not at all.
    result = fail_;
  }
  // Notified after the lock is released, so a woken waiter does not at once block on mu_.
  cv_.notify_all();
  return result;
}

helpers::Error FakeMCUProxy::SetStatus(std::uint8_t mcuId, std::uint8_t command) { return record({mcuId, command}); }

helpers::Result<bool> FakeMCUProxy::TrySetStatus(std::uint8_t mcuId, std::uint8_t command) {
  // A scripted failure takes precedence over the not-reported flag; otherwise true means the
  // command counts as delivered.
  if (helpers::Error e = record({mcuId, command})) return e;
  std::lock_guard lk(mu_);
  return !notReported_;
}

helpers::Error FakeMCUProxy::SetStatusALL(std::uint8_t command) { return record({0, command}); }

void FakeMCUProxy::FailWith(helpers::Error err) {
  std::lock_guard lk(mu_);
  fail_ = std::move(err);
}

void FakeMCUProxy::NotReported(bool notReported) {
  std::lock_guard lk(mu_);
  notReported_ = notReported;
}

std::vector<FakeMCUProxy::Command> FakeMCUProxy::Commands() const {
  std::lock_guard lk(mu_);
  return commands_;
}

std::vector<FakeMCUProxy::Command> FakeMCUProxy::WaitForCommands(std::size_t n,
                                                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // The predicate guards against spurious wakeups; on time-out whatever has arrived is returned,
  // possibly fewer than n.
  cv_.wait_for(lk, timeout, [&] { return commands_.size() >= n; });
  return commands_;
}

}  // namespace testsupport
