#include "helpers/LogLimiter.hpp"

#include <algorithm>

namespace helpers {

namespace {

// The identity of a record: level, message and attributes, each part
// preceded by its length so that no two different records share a key.
std::string RecordKey(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  std::string key;
  auto part = [&key](std::string_view s) {
    key += std::to_string(s.size());
    key += ':';
    key.append(s);
  };
  key += static_cast<char>('0' + static_cast<int>(level));
  part(msg);
  for (const auto& a : attrs) {
    part(a.key);
    part(a.value);
  }
  return key;
}

}  // namespace

LogLimiter::LogLimiter(Clock clock, std::size_t capacity, std::chrono::nanoseconds interval)
    : clock_(std::move(clock)), capacity_(std::max<std::size_t>(capacity, 1)), interval_(interval.count()) {
  // No room is reserved: every channel owns a limiter, and most never write a line.
}

void LogLimiter::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  if (level < LogLevel::Info) return;  // never written anyway
  std::string key = RecordKey(level, msg, attrs);
  const std::int64_t now = clock_().count();
  std::uint64_t held = 0;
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
      *oldest = Entry{std::move(key), now, 0};
    }
  }
  if (held == 0) {
    helpers::Log(level, msg, attrs);
    return;
  }
  std::vector<LogAttr> all(attrs);
  all.emplace_back(std::string(kSuppressedKey), held);
  LogRecord(level, msg, all);
}

}  // namespace helpers
