#include "shared/Calibration.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <system_error>
#include <utility>

#include "helpers/Json.hpp"
#include "shared/DefaultCalibration.hpp"

namespace shared {

namespace {

// True when `s` is a plain decimal number: optional sign, digits with an
// optional fraction (at least one digit in all), optional exponent.
bool IsDecimalNumber(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

// For a valid decimal literal whose value is out of range: whether it is
// too large (rather than too small). The decimal exponent of the first
// significant digit decides.
bool MagnitudeAboveOne(std::string_view s) {
  std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  long long position = 0;  // decimal exponent of the first significant digit, plus one
  bool seenSignificant = false;
  bool afterPoint = false;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      afterPoint = true;
    } else if (!seenSignificant) {
      if (s[i] != '0') {
        seenSignificant = true;
        if (!afterPoint) ++position;
      } else if (afterPoint) {
        --position;
      }
    } else if (!afterPoint) {
      ++position;
    }
  }
  long long exponent = 0;
  if (i < s.size()) {
    ++i;
    const bool negative = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    for (; i < s.size(); ++i) {
      if (exponent < 1000000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return position + exponent > 0;
}

helpers::Result<double> ParseNumber(std::string_view field) {
  if (!IsDecimalNumber(field)) return helpers::Error("invalid number \"" + std::string(field) + "\"");
  // from_chars takes no leading '+'.
  std::string_view digits = field[0] == '+' ? field.substr(1) : field;
  double v = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Too small to represent reads as zero; too large fails.
    if (MagnitudeAboveOne(digits)) return helpers::Error("number out of range \"" + std::string(field) + "\"");
    return digits[0] == '-' ? -0.0 : 0.0;
  }
  if (ec == std::errc() && !std::isfinite(v)) {
    return helpers::Error("number out of range \"" + std::string(field) + "\"");
  }
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return helpers::Error("invalid number \"" + std::string(field) + "\"");
  }
  return v;
}

// Splits a line into fields at runs of blanks and tabs.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

struct Table {
  std::vector<double> voltages;
  std::vector<double> temperatures;
};

// The built-in table, decoded once.
const helpers::Result<Table>& BuiltInTable() {
  static const helpers::Result<Table> table = []() -> helpers::Result<Table> {
    auto parsed = helpers::json::Parse(DefaultCalibrationJSON());
    if (!parsed) return helpers::Error("built-in calibration", parsed.Err());
    Table t;
    helpers::json::ObjectReader r(*parsed);
    r.Get("y", t.temperatures).Get("x", t.voltages);
    if (helpers::Error e = r.Err()) return helpers::Error("built-in calibration", e);
    return t;
  }();
  return table;
}

std::string FormatFixed6(double v) {
  char buf[512];
  const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  if (ec != std::errc()) return "0.000000";
  return std::string(buf, ptr);
}

}  // namespace

dto::Calibration Calibration::GetFile() const {
  std::shared_lock lock(mu_);
  dto::Calibration out;
  out.X = voltage_;
  out.Y = temperature_;
  out.FileName = fileName_;
  return out;
}

void Calibration::install(std::string fileName, std::vector<double> voltages, std::vector<double> temperatures) {
  std::unique_lock lock(mu_);
  voltage_ = std::move(voltages);
  temperature_ = std::move(temperatures);
  fileName_ = std::move(fileName);
}

void Calibration::Set(std::string fileName, std::vector<double> voltages, std::vector<double> temperatures) {
  install(std::move(fileName), std::move(voltages), std::move(temperatures));
}

void Calibration::Clear() { install({}, {}, {}); }

helpers::Error Calibration::Default() {
  const auto& table = BuiltInTable();
  if (!table) return table.Err();
  // One replacement, so that a conversion running meanwhile sees either the
  // old table or the new one, never an empty one.
  install("Default", table->voltages, table->temperatures);
  return {};
}

helpers::Error Calibration::LoadTDV(std::string_view text, std::string fileName) {
  std::vector<double> voltages;
  std::vector<double> temperatures;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const bool lastLine = end == std::string_view::npos;
    if (lastLine) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = lastLine ? text.size() : end + 1;
    if (line.size() > kMaxLineLength) return helpers::Error("calibration line too long");
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;

    const auto fields = Fields(line);
    if (fields.size() != 2) return helpers::Error("wrong document shape");
    auto temperature = ParseNumber(fields[0]);
    if (!temperature) return temperature.Err();
    auto voltage = ParseNumber(fields[1]);
    if (!voltage) return voltage.Err();
    if (*voltage == 0 || *temperature == 0) continue;
    temperatures.push_back(*temperature);
    voltages.push_back(*voltage);
  }
  // A table written with falling voltages is stored rising.
  if (voltages.size() > 1 && voltages.front() > voltages.back()) {
    std::reverse(voltages.begin(), voltages.end());
    std::reverse(temperatures.begin(), temperatures.end());
  }
  install(std::move(fileName), std::move(voltages), std::move(temperatures));
  return {};
}

std::string Calibration::WriteTDV() const {
  std::shared_lock lock(mu_);
  const std::size_t n = std::min(voltage_.size(), temperature_.size());
  std::string out;
  out.reserve(n * 24);
  for (std::size_t i = 0; i < n; ++i) {
    out += FormatFixed6(temperature_[i]);
    out += '\t';
    out += FormatFixed6(voltage_[i]);
    out += '\n';
  }
  return out;
}

helpers::Result<double> Calibration::TemperatureFromVoltage(double v) const {
  if (!std::isfinite(v)) {
    return helpers::Error("voltage is not a finite number (" + helpers::json::FormatGo64(v) + ")");
  }
  std::shared_lock lock(mu_);
  const std::size_t n = voltage_.size();
  if (n < 2) {
    return helpers::Error("insufficient calibration data (" + std::to_string(n) + " points, need at least 2)");
  }
  if (temperature_.size() < n) {
    return helpers::Error("calibration data mismatch (" + std::to_string(n) + " voltages, " +
                          std::to_string(temperature_.size()) + " temperatures)");
  }
  const auto& V = voltage_;
  const auto& T = temperature_;
  double result = 0;
  if (v <= V[0]) {
    result = T[0];
  } else if (v >= V[n - 1]) {
    result = T[n - 1];
  } else {
    // First index whose voltage is at or above v.
    std::size_t lo = 0;
    std::size_t hi = n;
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (V[mid] >= v) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    // In a table out of order (or holding a NaN) the search can end at either
    // edge; keep the pair inside the table.
    const std::size_t i = std::clamp<std::size_t>(lo, 1, n - 1);
    const double x0 = V[i - 1], y0 = T[i - 1], x1 = V[i], y1 = T[i];
    if (x0 == x1) {
      result = y0;
    } else {
      result = y0 + ((v - x0) / (x1 - x0)) * (y1 - y0);
    }
  }
  if (!std::isfinite(result)) return helpers::Error("calibration gave no finite temperature");
  return result;
}

}  // namespace shared
