#pragma once

// Declarative field rules of the settings and API records.
//
// A record lists its rules as a table: one row per member with the member's
// name, whether it is present, its value (a number or a text) and its rules
// written as a comma-separated list:
//
//   "required"       the member must be present
//   "omitempty"      the remaining rules are checked only when the member is present
//   "gte=N", "lte=N" number at least / at most N (a text: its length in bytes)
//   "oneof=a b c"    the value equals one of the blank-separated options
//                    (numbers compared as numbers, texts as texts)
//
// Rules are checked left to right; a member reports only its first failing
// rule. A member that is absent and carries no "omitempty" fails its first
// rule, whatever it is. NaN fails every bound. Example:
//
//   return dto::CheckFields({
//       {"mcuId", dto::FieldOf(rec.McuId), "required,gte=1"},
//       {"cuId", dto::FieldOf(rec.CuId), "required,gte=1,lte=12"},
//   });
//
// Nested records add their rows under a prefix ("frontend.homePageDividerPos")
// with AppendNested, and only when the nested record is present.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "helpers/Error.hpp"

namespace dto {

// A member as the rules see it.
struct FieldValue {
  bool present = false;
  std::optional<double> number;     // numeric members (present only)
  std::optional<std::string> text;  // text members (present only)
};

// Builds the FieldValue of an optional member: numbers become `number`,
// texts `text`; any other type (bool, records, maps) is only present/absent.
template <class T>
FieldValue FieldOf(const std::optional<T>& v) {
  FieldValue f;
  if (!v.has_value()) return f;
  f.present = true;
  if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
    f.number = static_cast<double>(*v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    f.text = std::string(std::string_view(*v));
  }
  return f;
}

// One row of a record's rule table.
struct FieldCheck {
  std::string member;  // name as shown in the failure text
  FieldValue value;
  std::string rules;  // e.g. "omitempty,gte=10,lte=1000000"
};

// Adds the rows of a nested record under "prefix." when the record is present.
void AppendNested(std::vector<FieldCheck>& table, bool present, std::string_view prefix,
                  const std::vector<FieldCheck>& nested);

// Checks every row. No failure: an empty Error. Otherwise one error whose text
// names each failing member with its rule, in table order:
//   validation failed: 'mcuId' fails rule 'required'; 'cuId' fails rule 'lte=12'
helpers::Error CheckFields(const std::vector<FieldCheck>& table);

}  // namespace dto
