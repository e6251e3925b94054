#pragma once

// Holds back repeats of a log line from one source, so that a board or a
// host on the network that repeats the same fault hundreds of times a second
// cannot rotate the log history away.
//
// Lines are told apart by their level and their message's fixed text: the
// message with every run of digits taken as one placeholder, or a key the
// caller names (for a message that carries other varying text, such as a
// cause). The attributes never count, so "got=8" and "got=9" share one budget.
// A line is written at most once per interval; repeats within the interval
// are counted, and the next such line written afterwards carries the count as
// a last attribute "suppressed=<n>".
//
// Each source (a channel, a socket reader) owns one limiter; lines that any
// client can provoke anywhere in the program share the process-wide one
// (Shared). Memory and output are bounded: the limiter remembers at most
// `capacity` distinct keys. A new key takes the place of the one written
// longest ago once that one's interval has passed (its pending count is
// dropped with it); while every key it holds was written within the
// interval, lines of further keys share one more budget of a line per
// interval, so that a source that makes up new texts faster than the
// interval passes writes at most `capacity` + 1 lines per interval. That
// spare line counts what the shared budget held back, lines of any message
// it took, as "overflowSuppressed=<n>": not repeats of its own message.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>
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
  // The process-wide limiter's capacity: above the number of places that log through it.
  static constexpr std::size_t kSharedCapacity = 256;
  // The attribute that tells how many repeats of the line's message were held back.
  static constexpr std::string_view kSuppressedKey = "suppressed";
  // The spare line's: how many lines of messages without room of their own
  // the shared budget held back, whatever their message.
  static constexpr std::string_view kOverflowSuppressedKey = "overflowSuppressed";

  explicit LogLimiter(Clock clock = Ticker::SteadyClock(), std::size_t capacity = kCapacity,
                      std::chrono::nanoseconds interval = kInterval);
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // Writes the record through the process-wide logger unless a line of the
  // same level and message (digits aside) was written less than an interval
  // ago. Safe from several threads.
  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Log(level, msg, std::span<const LogAttr>(attrs.begin(), attrs.size()));
  }
  // With attributes assembled at run time.
  void Log(LogLevel level, std::string_view msg, std::span<const LogAttr> attrs);
  // The same, with lines told apart by `key` instead of the message.
  void LogKeyed(std::string_view key, LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {});

  // Forgets every line seen: the next of each is written, and counts held
  // back are dropped (a fresh log output, such as a test's capture).
  void Forget();

  // A text's fixed part, as lines are told apart: each run of digits stands
  // as one '#', so that a channel number or a count does not make a line of
  // its own.
  static std::string FixedText(std::string_view text);

  // The limiter of lines that clients can provoke from anywhere (requests,
  // streams, recorders); lives as long as the process.
  static LogLimiter& Shared();

 private:
  struct Entry {
    std::string key;
    std::int64_t written = 0;  // clock time of the last line written, ns
    std::uint64_t held = 0;    // lines held back since
  };

  void logByKey(std::string key, LogLevel level, std::string_view msg, std::span<const LogAttr> attrs);

  Clock clock_;
  std::size_t capacity_;
  std::int64_t interval_;
  std::mutex mu_;
  std::vector<Entry> entries_;
  // The shared budget of keys that found no room.
  bool overflowUsed_ = false;
  std::int64_t overflowWritten_ = 0;
  std::uint64_t overflowHeld_ = 0;
};

// Shorthands for the process-wide limiter.
inline void LimitedWarn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
  LogLimiter::Shared().Log(LogLevel::Warn, msg, attrs);
}
inline void LimitedError(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
  LogLimiter::Shared().Log(LogLevel::Error, msg, attrs);
}
inline void LimitedInfo(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
  LogLimiter::Shared().Log(LogLevel::Info, msg, attrs);
}

}  // namespace helpers
