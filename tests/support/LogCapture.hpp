#pragma once

// Captures the process-wide logger's lines for a test: installs itself as
// the log sink while it lives and restores the default output afterwards.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/Log.hpp"
#include "helpers/LogLimiter.hpp"

namespace testsupport {

// How many of `lines` contain `text`.
inline std::size_t CountLinesWith(const std::vector<std::string>& lines, std::string_view text) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

class LogCapture {
 public:
  // The process-wide limiter starts afresh too, so that lines an earlier
  // test provoked do not hold back this test's.
  LogCapture() : sink_(std::make_shared<Sink>()) {
    helpers::LogLimiter::Shared().Forget();
    helpers::SetLogSink(sink_);
  }
  ~LogCapture() { helpers::SetLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, each with its final newline.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
  }

  // How many lines so far contain `text`.
  std::size_t Count(std::string_view text) const { return CountLinesWith(Lines(), text); }

  // Waits until at least `n` lines arrived or the time-out passed; returns
  // the lines seen.
  std::vector<std::string> WaitForLines(std::size_t n,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(sink_->mu);
    sink_->cv.wait_for(lock, timeout, [&] { return sink_->lines.size() >= n; });
    return sink_->lines;
  }

 private:
  struct Sink : helpers::LogSink {
    void WriteLine(std::string_view line) override {
      {
        std::lock_guard lock(mu);
        lines.emplace_back(line);
      }
      cv.notify_all();
    }
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace testsupport
