#include "helpers/LogLimiter.hpp"

#include <algorithm>

namespace helpers {

namespace {

// The level followed by the message's fixed text.
std::string MessageKey(LogLevel level, std::string_view msg) {
  std::string key(1, static_cast<char>('0' + static_cast<int>(level)));
  key += LogLimiter::FixedText(msg);
  return key;
}

}  // namespace

std::string LogLimiter::FixedText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inDigits = false;
  for (const char c : text) {
    const bool digit = c >= '0' && c <= '9';
    if (digit && !inDigits) out += '#';
    if (!digit) out += c;
    inDigits = digit;
  }
  return out;
}

LogLimiter::LogLimiter(Clock clock, std::size_t capacity, std::chrono::nanoseconds interval)
    : clock_(std::move(clock)), capacity_(std::max<std::size_t>(capacity, 1)), interval_(interval.count()) {
  // No room is reserved: every channel owns a limiter, and most never write a line.
}

LogLimiter& LogLimiter::Shared() {
  // Never destroyed: lines may still be logged from static destructors.
  static LogLimiter* shared = new LogLimiter(Ticker::SteadyClock(), kSharedCapacity);
  return *shared;
}

void LogLimiter::Forget() {
  std::lock_guard lock(mu_);
  entries_.clear();
  overflowUsed_ = false;
  overflowHeld_ = 0;
}

void LogLimiter::Log(LogLevel level, std::string_view msg, std::span<const LogAttr> attrs) {
  if (level < LogLevel::Info) return;  // never written anyway
  logByKey(MessageKey(level, msg), level, msg, attrs);
}

void LogLimiter::LogKeyed(std::string_view key, LogLevel level, std::string_view msg,
                          std::initializer_list<LogAttr> attrs) {
  if (level < LogLevel::Info) return;
  // A leading mark keeps named keys apart from message keys.
  std::string full = "k";
  full += static_cast<char>('0' + static_cast<int>(level));
  full.append(key);
  logByKey(std::move(full), level, msg, std::span<const LogAttr>(attrs.begin(), attrs.size()));
}

void LogLimiter::logByKey(std::string key, LogLevel level, std::string_view msg, std::span<const LogAttr> attrs) {
  const std::int64_t now = clock_().count();
  std::uint64_t held = 0;
  bool spare = false;  // the line is the shared budget's: `held` counts lines of any message
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
    if (it != entries_.end()) {
      if (now - it->written < interval_) {
        ++it->held;
        return;
      }
      held = it->held;
      it->held = 0;
      it->written = now;
    } else if (entries_.size() < capacity_) {
      entries_.push_back(Entry{std::move(key), now, 0});
    } else {
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const Entry& a, const Entry& b) { return a.written < b.written; });
      // A key written within the interval keeps its place (giving it up
      // would let its next repeat through): the new key then has only the
      // spare line of the interval.
      if (now - oldest->written >= interval_) {
        *oldest = Entry{std::move(key), now, 0};
      } else if (overflowUsed_ && now - overflowWritten_ < interval_) {
        ++overflowHeld_;
        return;
      } else {
        held = overflowHeld_;
        spare = true;
        overflowHeld_ = 0;
        overflowUsed_ = true;
        overflowWritten_ = now;
      }
    }
  }
  if (held == 0) {
    LogRecord(level, msg, attrs);
    return;
  }
  std::vector<LogAttr> all(attrs.begin(), attrs.end());
  all.emplace_back(std::string(spare ? kOverflowSuppressedKey : kSuppressedKey), held);
  LogRecord(level, msg, all);
}

}  // namespace helpers
