#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace helpers {

enum class LogLevel { Debug, Info, Warn, Error };

// One key=value attribute of a log record. Values are kept as text; numbers
// and booleans are converted when the attribute is made.
struct LogAttr {
  std::string key;
  std::string value;

  LogAttr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  LogAttr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, const char* v) : key(std::move(k)), value(v ? v : "") {}
  LogAttr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  template <class N, std::enable_if_t<std::is_integral_v<N> && !std::is_same_v<N, bool>, int> = 0>
  LogAttr(std::string k, N v) : key(std::move(k)), value(std::to_string(v)) {}
  LogAttr(std::string k, double v);
  LogAttr(std::string k, float v);
};

// The process-wide leveled logger. Records below Info are dropped. Until
// SetupLogging installs the rotating file writer, records go to standard error.
void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {});
inline void LogDebug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
  Log(LogLevel::Debug, msg, attrs);
}
inline void LogInfo(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
  Log(LogLevel::Info, msg, attrs);
}
inline void LogWarn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
  Log(LogLevel::Warn, msg, attrs);
}
inline void LogError(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
  Log(LogLevel::Error, msg, attrs);
}
// Log with attributes assembled at run time.
void LogRecord(LogLevel level, std::string_view msg, std::span<const LogAttr> attrs);

// Where the logger's lines go. Each call carries one whole line, newline
// included; implementations must accept calls from several threads at once.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void WriteLine(std::string_view line) = 0;
};

// Makes `sink` the output of the process-wide logger; nullptr restores the
// default, standard error.
void SetLogSink(std::shared_ptr<LogSink> sink);

// Writes `value` as a log attribute value: plainly, or double-quoted with
// backslash escapes when it is empty or holds a blank, "=", a double quote,
// a control character or a character that cannot be printed.
void AppendLogValue(std::string& out, std::string_view value);

// Formats one record as a log line (without the final newline), using the
// given local date and time texts ("2026/12/13", "13:45:39").
std::string FormatLogLine(std::string_view date, std::string_view time, LogLevel level, std::string_view msg,
                          std::initializer_list<LogAttr> attrs);
std::string FormatLogRecord(std::string_view date, std::string_view time, LogLevel level, std::string_view msg,
                            std::span<const LogAttr> attrs);
// Formats one record at the process's present local time as a whole line,
// final newline included.
std::string FormatLogRecordNow(LogLevel level, std::string_view msg, std::span<const LogAttr> attrs);

}  // namespace helpers
