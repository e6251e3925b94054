#pragma once

// A frame sink for unit tests: records every text and binary payload in the
// order it was sent, and lets a test wait for them with a deadline.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/FrameSink.hpp"

namespace testsupport {

class FakeBroadcaster final : public shared::FrameSink {
 public:
  void CloseAll() override;
  void SendAll(std::string bytes) override;
  void SendAllBinary(std::string bytes) override;

  std::vector<std::string> Texts() const;
  std::vector<std::string> Binaries() const;
  int CloseAllCalls() const;

  // Waits until at least `n` text payloads arrived or the time-out passed;
  // returns the payloads seen.
  std::vector<std::string> WaitForTexts(std::size_t n,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The same for binary payloads.
  std::vector<std::string> WaitForBinaries(std::size_t n,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> texts_;
  std::vector<std::string> binaries_;
  int closeAll_ = 0;
};

}  // namespace testsupport
