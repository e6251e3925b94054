// Decoding strictness and declared field rules of the system, user-interface,
// plotting and cooldown forms.

#include <gtest/gtest.h>

#include <string>

#include "dto/AutoCool.hpp"
#include "dto/Backend.hpp"
#include "dto/Frontend.hpp"
#include "dto/PlotSettings.hpp"
#include "dto/Validate.hpp"
#include "helpers/Json.hpp"

namespace {

template <class T>
helpers::Error DecodeInto(std::string_view text, T& out) {
  return helpers::json::DecodeText(text, out);
}

// Decodes and checks the rules as the settings forms do; "" when both pass.
template <class T, class Rules>
std::string DecodeAndCheck(std::string_view text, Rules rules) {
  T rec;
  if (helpers::Error e = DecodeInto(text, rec)) return "decode: " + e.Text();
  if (helpers::Error e = dto::CheckFields(rules(rec))) return e.Text();
  return "";
}

struct RuleCase {
  const char* json;
  const char* want;  // "" = accepted; "decode: ..." prefix only checked for decode failures
};

void RunRuleCases(const std::vector<RuleCase>& cases, std::string (*check)(std::string_view)) {
  for (const auto& c : cases) {
    const std::string got = check(c.json);
    if (std::string_view(c.want) == "decode") {
      EXPECT_EQ(got.rfind("decode: ", 0), 0u) << c.json << " -> " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.json;
    }
  }
}

std::string CheckBackend(std::string_view t) { return DecodeAndCheck<dto::Backend>(t, dto::BackendRules); }
std::string CheckFrontend(std::string_view t) { return DecodeAndCheck<dto::Frontend>(t, dto::FrontendRules); }
std::string CheckPlot(std::string_view t) { return DecodeAndCheck<dto::PlotSettings>(t, dto::PlotSettingsRules); }

}  // namespace

TEST(BackendForm, IntegrationTimesRulesAndWidths) {
  RunRuleCases(
      {
          {R"({})", ""},
          {R"({"intTime":10,"ivIntTime":1000000})", ""},
          {R"({"intTime":null})", ""},  // null counts as absent: nothing to check
          {R"({"intTime":9})", "validation failed: 'intTime' fails rule 'gte=10'"},
          {R"({"intTime":1000001})", "validation failed: 'intTime' fails rule 'lte=1000000'"},
          {R"({"ivIntTime":0,"intTime":2000000})",
           "validation failed: 'ivIntTime' fails rule 'gte=10'; 'intTime' fails rule 'lte=1000000'"},
          // Letter case of member names does not matter; the last occurrence wins.
          {R"({"INTTIME":5})", "validation failed: 'intTime' fails rule 'gte=10'"},
          {R"({"intTime":5,"inttime":50})", ""},
          // Negative, fractional and too wide numbers fail the whole decoding.
          {R"({"intTime":-10})", "decode"},
          {R"({"intTime":15.5})", "decode"},
          {R"({"intTime":4294967296})", "decode"},
          {R"({"time":"now"})", "decode"},
          {R"([])", "decode"},
      },
      CheckBackend);
}

TEST(FrontendForm, DividerRuleAndPlotModeWidth) {
  RunRuleCases(
      {
          {R"({"homePageDividerPos":0})", ""},
          {R"({"homePageDividerPos":1})", ""},
          {R"({"homePageDividerPos":1.5})", "validation failed: 'homePageDividerPos' fails rule 'lte=1'"},
          {R"({"homePageDividerPos":-0.1})", "validation failed: 'homePageDividerPos' fails rule 'gte=0'"},
          {R"({"mainPlotMode":255})", ""},
          {R"({"mainPlotMode":256})", "decode"},
          {R"({"mainPlotMode":-1})", "decode"},
          {R"({"mainPlotMode":1.5})", "decode"},
          {R"({"hiddenColumns":["a",1]})", "decode"},
          {R"({"homepageSelection":[1,2.5]})", "decode"},
          {R"({"ivDownloadSettings":{"autoDownload":"yes"}})", "decode"},
      },
      CheckFrontend);
}

TEST(PlotSettingsForm, CameraGridAndTimeWindowRules) {
  RunRuleCases(
      {
          {R"({})", ""},
          {R"({"CameraPlot":{"cols":1,"rows":1}})", ""},
          {R"({"CameraPlot":{}})",
           "validation failed: 'CameraPlot.cols' fails rule 'required'; 'CameraPlot.rows' fails rule 'required'"},
          {R"({"CameraPlot":{"cols":4,"aspectRatio":2}})",
           "validation failed: 'CameraPlot.rows' fails rule 'required'"},
          {R"({"CameraPlot":{"cols":4,"rows":null}})", "validation failed: 'CameraPlot.rows' fails rule 'required'"},
          {R"({"CameraPlot":{"cols":4,"rows":0}})", "validation failed: 'CameraPlot.rows' fails rule 'gte=1'"},
          {R"({"temperaturePlotSettings":{"time_window":"day"}})", ""},
          {R"({"temperaturePlotSettings":{}})", ""},
          {R"({"temperaturePlotSettings":{"time_window":"week"}})",
           "validation failed: 'temperaturePlotSettings.time_window' fails rule 'oneof=1h 8h day 3days max'"},
          {R"({"temperaturePlotSettings":{"time_window":"Day"}})",
           "validation failed: 'temperaturePlotSettings.time_window' fails rule 'oneof=1h 8h day 3days max'"},
          // The plot options' time window is a number, the temperature plot's a text.
          {R"({"HomeCountsLine":{"time_window":"day"}})", "decode"},
          {R"({"CameraPlot":{"cols":-1,"rows":1}})", "decode"},
          // Camera map keys are tile numbers, values channel ranks (both unsigned 32-bit).
          {R"({"CameraPlot":{"cols":1,"rows":1,"map":{"x":1}}})", "decode"},
          {R"({"CameraPlot":{"cols":1,"rows":1,"map":{"1":-1}}})", "decode"},
          {R"({"CameraPlot":{"cols":1,"rows":1,"map":{"4294967296":1}}})", "decode"},
          {R"({"CameraPlot":{"cols":1,"rows":1,"map":[1,2]}})", "decode"},
      },
      CheckPlot);
}

TEST(FormNulls, NullMeansNotGivenButWrittenNullStaysDistinct) {
  // In the input a null is "not given" ...
  dto::Frontend f;
  ASSERT_FALSE(DecodeInto(R"({"homepageSelection":null,"hiddenColumns":null})", f));
  EXPECT_FALSE(f.HomepageSelection.has_value());
  EXPECT_FALSE(f.HiddenColumns.has_value());
  dto::CameraPlotSettings c;
  ASSERT_FALSE(DecodeInto(R"({"map":null})", c));
  EXPECT_FALSE(c.Map.has_value());
  // ... while a form may say "given, and there is none", which is written as null.
  f.HomepageSelection.emplace();
  c.Map.emplace();
  EXPECT_EQ(helpers::json::Encode(f).Value(), R"({"homepageSelection":null})");
  EXPECT_EQ(helpers::json::Encode(c).Value(), R"({"map":null})");
}

TEST(AutoCoolForm, NumbersMayBeFractionsButTypesAreStrict) {
  dto::AutoCool a;
  ASSERT_FALSE(DecodeInto(R"({"TURBODELAYMINUTES":0.5,"compressorIp":"10.0.0.2"})", a));
  EXPECT_EQ(a.TurboDelayMinutes, 0.5);
  EXPECT_EQ(a.CompressorIp, "10.0.0.2");
  EXPECT_TRUE(DecodeInto(R"({"pressureOverride":1})", a));
  EXPECT_TRUE(DecodeInto(R"({"mainPort":"x","mainIp":5})", a));  // unknown member ignored, wrong type fails
}
