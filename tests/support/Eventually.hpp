#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Waits for `pred` to hold, checking every millisecond until the deadline;
// whether it held. For results that arrive from another thread or process.
template <class F>
bool Eventually(F pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testsupport
