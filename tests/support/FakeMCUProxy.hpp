#pragma once

// An MCUProxy for unit tests: records every command as the 2 bytes it would
// send ([id, command]) and lets a test wait for them with a deadline.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "helpers/Error.hpp"
#include "shared/MCUProxy.hpp"

namespace testsupport {

class FakeMCUProxy final : public shared::MCUProxy {
 public:
  using Command = std::array<std::uint8_t, 2>;

  helpers::Error Close() override { return {}; }
  helpers::Error Start(const shared::MCUProxyParts&) override { return {}; }
  helpers::Error SetStatus(std::uint8_t mcuId, std::uint8_t command) override;
  // False while the microcontrollers count as not reported yet.
  helpers::Result<bool> TrySetStatus(std::uint8_t mcuId, std::uint8_t command) override;
  // Recorded as [0, command].
  helpers::Error SetStatusALL(std::uint8_t command) override;

  // Makes every later command fail with `err` (after it was recorded).
  void FailWith(helpers::Error err);
  // Makes every later command one that cannot go out, as to a
  // microcontroller that has not reported yet (still recorded; no error).
  void NotReported(bool notReported);

  std::vector<Command> Commands() const;
  // Waits until at least `n` commands arrived or the time-out passed.
  std::vector<Command> WaitForCommands(std::size_t n,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  helpers::Error record(Command c);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Command> commands_;
  helpers::Error fail_;
  bool notReported_ = false;
};

}  // namespace testsupport
