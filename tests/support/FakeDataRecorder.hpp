#pragma once

// A DataRecorder for unit tests: "running" is set by the test; every Write
// is recorded with its time stamp and items.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "helpers/IntegratedData.hpp"
#include "shared/DataRecorder.hpp"

namespace testsupport {

class FakeDataRecorder final : public shared::DataRecorder {
 public:
  using Written = std::pair<std::int64_t, std::vector<helpers::IntegratedData>>;

  bool IsRunning() override { return running.load(); }
  void Start() override { running.store(true); }
  void Stop() override { running.store(false); }
  void Write(std::int64_t unixMillis, std::vector<helpers::IntegratedData> data) override;

  std::vector<Written> Writes() const;
  // Waits until at least `n` writes arrived or the time-out passed.
  std::vector<Written> WaitForWrites(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  std::atomic<bool> running{false};

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Written> writes_;
};

}  // namespace testsupport
