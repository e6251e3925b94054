/*
 * Reads the whole file in 8 KiB reads, splits it at newlines and keeps every line that parses. No
 * count or zero returns them all; a negative count is an error; a positive one applies the level
 * filter and keeps the last lines. A line over kMaxLine or a failed read returns an error and no
 * lines.
 */
#include "helpers/LogQuery.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace helpers {

namespace {

// Longest line read; a longer one ends the query with an error rather than
// letting one runaway line take the controller's memory.
constexpr std::size_t kMaxLine = 64 * 1024;

// Splits at single blanks into at most four parts (the fourth keeps the rest).
std::optional<LogLine> ParseLine(std::string_view line) {
  // Three blanks are needed: "a b c rest of it" gives "a", "b", "c" and the text "rest of it",
  // while "a b c" has no third blank and is skipped. Two blanks in a row give an empty part.
  std::string_view parts[3];
  for (auto& part : parts) {
    const auto sp = line.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    part = line.substr(0, sp);
    line.remove_prefix(sp + 1);
  }
  return LogLine{std::string(parts[0]), std::string(parts[1]), std::string(parts[2]), std::string(line)};
}

}  // namespace

void WriteValue(json::Writer& w, const LogLine& l) {
  w.BeginObject();
  w.Member("date", l.Date);
  w.Member("time", l.Time);
  w.Member("level", l.Level);
  w.Member("text", l.Text);
  w.EndObject();
}

Result<std::vector<LogLine>> GetLastNLinesLOG(const std::string& path, std::optional<std::int64_t> count,
                                              const std::optional<std::vector<std::string>>& filter) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));

  std::vector<LogLine> lines;
  std::string line;
  char buf[8192];
  bool tooLong = false;
  // Drops a trailing carriage return, so CRLF lines parse the same.
  auto finishLine = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto parsed = ParseLine(line)) lines.push_back(std::move(*parsed));
    line.clear();
  };
  int readErr = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      readErr = errno;
      break;
    }
    if (got == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      // piece excludes the newline, so a line of exactly kMaxLine bytes still fits. The sum also
      // covers a line that spans several reads.
      if (line.size() + piece.size() > kMaxLine) {
        tooLong = true;
        break;
      }
      line.append(piece);
      if (nl == std::string_view::npos) break;
      finishLine();
      chunk.remove_prefix(nl + 1);
    }
    if (tooLong) break;
  }
  ::close(fd);
  if (tooLong) return Error("log line longer than 64 KiB");
  if (readErr != 0) return Error("read " + path + ": " + std::strerror(readErr));
  // A last line without its newline (possibly still being written).
  if (!line.empty()) finishLine();

  if (!count || *count == 0) return lines;
  if (*count < 0) return Error("you should atleast return 1 or more lines");

  if (filter && !filter->empty()) {
    std::erase_if(
        lines, [&](const LogLine& l) { return std::find(filter->begin(), filter->end(), l.Level) == filter->end(); });
  }
  // Reached too when nothing parsed at all, filter or not.
  if (lines.empty()) return Error("no log entries with these conditions");

  const auto n = static_cast<std::uint64_t>(*count);
  // Keeps the last n lines: with 5 lines and count 3, the first 2 are erased. A count at or above
  // the size keeps them all.
  if (n < lines.size()) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

}  // namespace helpers
