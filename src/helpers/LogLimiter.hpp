#pragma once

// Holds back repeats of an identical log line from one source, so that a
// board or a host on the network that repeats the same fault hundreds of
// times a second cannot rotate the log history away.
//
// A line (level, message and attributes) is written at most once per
// interval; repeats within the interval are counted, and the next identical
// line written afterwards carries the count as a last attribute
// "suppressed=<n>". Lines that differ in any attribute are limited apart.
//
// Each source (a channel, a socket reader) owns one limiter. Memory is
// bounded: the limiter remembers at most `capacity` distinct lines; a new
// line then takes the place of the one written longest ago, whose pending
// count is dropped with it.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/Log.hpp"
#include "helpers/Ticker.hpp"

namespace helpers {

class LogLimiter {
 public:
  using Clock = Ticker::Clock;

  static constexpr std::chrono::nanoseconds kInterval = std::chrono::seconds(1);
  static constexpr std::size_t kCapacity = 16;
  // The attribute that tells how many identical lines were held back.
  static constexpr std::string_view kSuppressedKey = "suppressed";

  explicit LogLimiter(Clock clock = Ticker::SteadyClock(), std::size_t capacity = kCapacity,
                      std::chrono::nanoseconds interval = kInterval);
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // Writes the record through the process-wide logger unless an identical
  // one was written less than an interval ago. Safe from several threads.
  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {});

 private:
  struct Entry {
    std::string key;
    std::int64_t written = 0;  // clock time of the last line written, ns
    std::uint64_t held = 0;    // identical lines held back since
  };

  Clock clock_;
  std::size_t capacity_;
  std::int64_t interval_;
  std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace helpers
