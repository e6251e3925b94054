#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helpers/Error.hpp"
#include "helpers/Json.hpp"

namespace helpers {

// One line of the log file split into its parts.
struct LogLine {
  std::string Date;
  std::string Time;
  std::string Level;
  std::string Text;  // the message and its attributes, unchanged
};

void WriteValue(json::Writer& w, const LogLine& l);

// The last `count` lines of the log file at `path`, in file order. Each line
// is split at single blanks into date, time, level and the rest; lines with
// fewer parts are skipped. Without a count (or with 0) every line is returned
// and no filter applies; otherwise `filter` keeps the lines whose level equals
// one of its texts exactly. Only the current file is read, not its backups.
Result<std::vector<LogLine>> GetLastNLinesLOG(const std::string& path, std::optional<std::int64_t> count,
                                              const std::optional<std::vector<std::string>>& filter);

}  // namespace helpers
