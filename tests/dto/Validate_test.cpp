/*
 * Tests dto::CheckFields one member at a time against rule strings such as
 * "omitempty,gte=10,lte=1000000". It also tests the joined message for a table that AppendNested
 * extends with dotted nested names.
 */
#include "dto/Validate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace {

std::string errText(const helpers::Error& e) { return e ? e.Text() : ""; }

// Wraps values in engaged optionals so that FieldOf gives a present field; kAbsent is the default
// FieldValue and stands for a member not given.
dto::FieldValue num(double v) { return dto::FieldOf(std::optional<double>(v)); }
dto::FieldValue text(const char* v) { return dto::FieldOf(std::optional<std::string>(v)); }
const dto::FieldValue kAbsent{};

TEST(ValidateTest, Rules) {
  struct {
    const char* name;
    dto::FieldValue value;
    const char* rules;
    bool ok;
  } cases[] = {
      {"required present", num(0), "required", true},
      {"required absent", kAbsent, "required", false},
      {"omitempty absent skips", kAbsent, "omitempty,gte=10", true},
      {"absent without omitempty", kAbsent, "gte=10", false},
      {"gte at bound", num(10), "omitempty,gte=10,lte=1000000", true},
      {"gte below", num(9.999), "omitempty,gte=10,lte=1000000", false},
      {"lte at bound", num(1000000), "omitempty,gte=10,lte=1000000", true},
      {"lte above", num(1000001), "omitempty,gte=10,lte=1000000", false},
      {"fraction bounds", num(0.5), "gte=0,lte=1", true},
      {"NaN fails bounds", num(std::nan("")), "gte=0", false},
      {"oneof number", num(10), "oneof=0 2 3 10", true},
      {"oneof number missing", num(5), "oneof=0 2 3 10", false},
      {"oneof text", text("day"), "omitempty,oneof=hour day", true},
      {"oneof text missing", text("week"), "omitempty,oneof=hour day", false},
      {"text length", text("abc"), "lte=2", false},
      {"bool present", dto::FieldOf(std::optional<bool>(false)), "required", true},
      {"unknown rule never passes", num(1), "gt=0", false},
  };
  // Each case is checked alone under the name "m" and passes when no error comes back. An absent
  // value fails gte unless omitempty comes first, NaN fails any bound, and lte on text compares
  // its length, so "abc" fails lte=2.
  for (const auto& c : cases) {
    const auto err = dto::CheckFields({{"m", c.value, c.rules}});
    EXPECT_EQ(!err, c.ok) << c.name << ": " << errText(err);
  }
}

TEST(ValidateTest, MessageNamesEveryFailingMemberOnce) {
  std::vector<dto::FieldCheck> table = {
      {"intTime", num(5), "omitempty,gte=10,lte=1000000"},
      {"ivIntTime", num(50), "omitempty,gte=10,lte=1000000"},
  };
  dto::AppendNested(table, true, "CameraPlot",
                    {{"rows", kAbsent, "required,gte=1"}, {"cols", num(0), "required,gte=1"}});
  dto::AppendNested(table, false, "absent", {{"x", kAbsent, "required"}});
  // Each failing member appears once, with its first failing rule. An absent rows fails "required"
  // and not also "gte=1", ivIntTime 50 passes, and the table added with false leaves "absent.x"
  // out entirely.
  EXPECT_EQ(errText(dto::CheckFields(table)),
            "validation failed: 'intTime' fails rule 'gte=10'; 'CameraPlot.rows' fails rule 'required'; "
            "'CameraPlot.cols' fails rule 'gte=1'");
}

}  // namespace
