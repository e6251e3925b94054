/*
 * Builds leveled log records as one text line each: date, time, level word, message, then
 * space-separated key=value attributes, and hands the line to the current sink. LogRecord drops
 * records below Info, formats the line with no lock held, then takes the state lock only to pick
 * the installed sink or the standard-error fallback. Attribute values go through AppendLogValue,
 * which writes them bare or, when they could hide or split a line, quoted with backslash escapes.
 * The shared state is made on first use and never freed.
 */
#include "helpers/Log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "helpers/Json.hpp"
#include "helpers/Utf8.hpp"

namespace helpers {

// Floating attributes keep Go's "%v" spelling, so a million is logged as 1e+06 and 0.00001 as
// 1e-05.
LogAttr::LogAttr(std::string k, double v) : key(std::move(k)), value(json::FormatGo64(v)) {}
LogAttr::LogAttr(std::string k, float v) : key(std::move(k)), value(json::FormatGo32(v)) {}

namespace {

// Default output until the log file is set up. One write(2) per line under a
// lock, so lines of concurrent records never interleave.
class StderrSink : public LogSink {
 public:
  // write(2) may take only part of the buffer, so the loop resends the rest; holding the lock
  // across the whole loop keeps another thread's bytes from landing between two partial writes.
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report it
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  std::mutex mu_;
};

struct LoggerState {
  std::mutex mu;  // guards `sink` only; writing happens outside it
  std::shared_ptr<LogSink> stderrSink = std::make_shared<StderrSink>();
  std::shared_ptr<LogSink> sink;
};

// Every function here reaches the sink and fallback through this one instance.
LoggerState& State() {
  // Never destroyed: records may still be logged from static destructors.
  static LoggerState* s = new LoggerState();
  return *s;
}

std::string_view LevelWord(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  // Reached only for a level outside the four named ones.
  return "INFO";
}

constexpr char kHex[] = "0123456789abcdef";

// Whether a non-ASCII code point prints as a visible character. Controls,
// separators and other white space, format characters, private-use code
// points and noncharacters do not; they would hide or break a log line.
bool PrintableRune(long r) {
  if (r < 0xA0) return false;  // C1 controls (ASCII is handled by the caller)
  if (r == 0xA0 || r == 0xAD || r == 0x061C || (r >= 0x0600 && r <= 0x0605) || r == 0x06DD || r == 0x070F ||
      r == 0x08E2 || r == 0x1680 || r == 0x180E)
    return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F)) return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;  // noncharacters
  // Masking matches the last two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE, and so is
  // 0x10FFFE & 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // U+xxFFFE, U+xxFFFF
  if (r == 0x110BD || r == 0x110CD || (r >= 0x13430 && r <= 0x1343F) || (r >= 0x1BCA0 && r <= 0x1BCA3) ||
      (r >= 0x1D173 && r <= 0x1D17A))
    return false;
  if (r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F)) return false;  // tags
  if (r >= 0xF0000) return false;                                    // private use planes
  return true;
}

// An empty value is quoted so that something still follows the "="; any ASCII byte up to the
// blank, DEL, "=", a double quote, or a non-ASCII sequence that fails to decode or is not
// printable forces quoting.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b <= 0x20 || b == 0x7F || b == '=' || b == '"') return true;
      ++i;
      continue;
    }
    const auto [r, n] = utf8::Decode(s, i);
    if (r < 0 || !PrintableRune(r)) return true;
    i += n;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
        default:
          break;
      }
      // Controls without a short escape become two hex digits, e.g. ESC (0x1B) is written \x1b.
      if (b < 0x20 || b == 0x7F) {
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      } else {
        out += static_cast<char>(b);
      }
      continue;
    }
    const auto [r, n] = utf8::Decode(s, i);
    if (r < 0) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else if (PrintableRune(r)) {
      out.append(s.substr(i, n));
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
    }
    i += n;
  }
  out += '"';
}

}  // namespace

void SetLogSink(std::shared_ptr<LogSink> sink) {
  auto& st = State();
  std::lock_guard lock(st.mu);
  st.sink = std::move(sink);
}

void AppendLogValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    AppendQuoted(out, value);
  } else {
    out.append(value);
  }
}

std::string FormatLogLine(std::string_view date, std::string_view time, LogLevel level, std::string_view msg,
                          std::initializer_list<LogAttr> attrs) {
  return FormatLogRecord(date, time, level, msg, std::span<const LogAttr>(attrs.begin(), attrs.size()));
}

std::string FormatLogRecord(std::string_view date, std::string_view time, LogLevel level, std::string_view msg,
                            std::span<const LogAttr> attrs) {
  std::string line;
  // A size hint only: 16 bytes covers the level word and separators, and 16 more is allowed per
  // attribute.
  line.reserve(date.size() + time.size() + msg.size() + 16 + attrs.size() * 16);
  line.append(date);
  line += ' ';
  line.append(time);
  line += ' ';
  line.append(LevelWord(level));
  line += ' ';
  line.append(msg);
  for (const auto& a : attrs) {
    line += ' ';
    line.append(a.key);
    line += '=';
    AppendLogValue(line, a.value);
  }
  return line;
}

void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  LogRecord(level, msg, std::span<const LogAttr>(attrs.begin(), attrs.size()));
}

std::string FormatLogRecordNow(LogLevel level, std::string_view msg, std::span<const LogAttr> attrs) {
  // The process's own local time, not the configured time zone.
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[16];
  char clock[16];
  // The modulos keep every field to its printed width so both texts fit their 16-byte buffers; a
  // year of 12345 would print as 2345.
  std::snprintf(date, sizeof date, "%04d/%02d/%02d", (tm.tm_year + 1900) % 10000, (tm.tm_mon + 1) % 100,
                tm.tm_mday % 100);
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", tm.tm_hour % 100, tm.tm_min % 100, tm.tm_sec % 100);

  std::string line = FormatLogRecord(date, clock, level, msg, attrs);
  line += '\n';
  return line;
}

void LogRecord(LogLevel level, std::string_view msg, std::span<const LogAttr> attrs) {
  // Debug records stop here, before the clock is read or the line is formatted.
  if (level < LogLevel::Info) return;
  const std::string line = FormatLogRecordNow(level, msg, attrs);
  std::shared_ptr<LogSink> sink;
  {
    auto& st = State();
    std::lock_guard lock(st.mu);
    // The sink pointer is copied under the lock and used after it is released: the copy keeps the
    // sink alive through WriteLine even if SetLogSink replaces it meanwhile, and a slow sink never
    // holds up SetLogSink.
    sink = st.sink ? st.sink : st.stderrSink;
  }
  sink->WriteLine(line);
}

}  // namespace helpers
