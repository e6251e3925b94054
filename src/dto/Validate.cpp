#include "dto/Validate.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace dto {
namespace {

// Reads a whole text as a number; nullopt when it is not one.
std::optional<double> parseNumber(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, v);
  if (s.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const auto pos = s.find(sep);
    std::string_view part = s.substr(0, pos);
    if (!part.empty()) out.push_back(part);
    if (pos == std::string_view::npos) break;
    s.remove_prefix(pos + 1);
  }
  return out;
}

// Whether the present value satisfies one rule. Unknown rules never pass, so
// a typing mistake in a table shows up as a failure instead of passing silently.
bool passes(const FieldValue& v, std::string_view rule) {
  if (rule == "required") return v.present;
  const auto eq = rule.find('=');
  const std::string_view name = rule.substr(0, eq);
  const std::string_view arg = eq == std::string_view::npos ? std::string_view{} : rule.substr(eq + 1);
  if (name == "gte" || name == "lte") {
    const auto bound = parseNumber(arg);
    if (!bound) return false;
    double x = 0;
    if (v.number) {
      x = *v.number;
    } else if (v.text) {
      x = static_cast<double>(v.text->size());
    } else {
      return false;
    }
    return name == "gte" ? x >= *bound : x <= *bound;
  }
  if (name == "oneof") {
    for (std::string_view opt : split(arg, ' ')) {
      if (v.number) {
        const auto o = parseNumber(opt);
        if (o && *o == *v.number) return true;
      } else if (v.text) {
        if (*v.text == opt) return true;
      }
    }
    return false;
  }
  return false;
}

}  // namespace

void AppendNested(std::vector<FieldCheck>& table, bool present, std::string_view prefix,
                  const std::vector<FieldCheck>& nested) {
  if (!present) return;
  for (const auto& row : nested) {
    FieldCheck c = row;
    c.member = std::string(prefix) + "." + row.member;
    table.push_back(std::move(c));
  }
}

helpers::Error CheckFields(const std::vector<FieldCheck>& table) {
  std::string failures;
  for (const auto& row : table) {
    const auto rules = split(row.rules, ',');
    bool omitEmpty = false;
    for (std::string_view r : rules) omitEmpty = omitEmpty || r == "omitempty";
    if (omitEmpty && !row.value.present) continue;
    for (std::string_view r : rules) {
      if (r == "omitempty") continue;
      // An absent member without "omitempty" has no value to satisfy any rule.
      if (row.value.present && passes(row.value, r)) continue;
      if (!failures.empty()) failures += "; ";
      failures += "'" + row.member + "' fails rule '" + std::string(r) + "'";
      break;
    }
  }
  if (failures.empty()) return {};
  return helpers::Error("validation failed: " + failures);
}

}  // namespace dto
