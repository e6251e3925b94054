// The three whole-settings forms: decoding strictness at the top level and in
// the maps, the rules gathered from the sections under their member names, and
// the written member order.

#include <gtest/gtest.h>

#include <string>

#include "dto/Settings.hpp"
#include "helpers/Json.hpp"

namespace {

// Holds one decoding case: an empty want means decoding must succeed, and anything else is matched
// only as the start of the error text, so nested errors can be pinned down by their outer prefix
// alone.
struct DecodeCase {
  const char* json;
  const char* want;  // "" = decodes; otherwise the start of the error text
};

// Decodes each case into a fresh default form. A case that should fail but decodes stops the test
// at once through ASSERT_TRUE. Otherwise rfind(want, 0) == 0 checks the prefix, so "json: member
// \"backend\"" also accepts the longer "json: member \"backend\": json: member \"shutdown\"" text.
template <class Form>
void RunDecodeCases(const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) {
    Form f;
    helpers::Error e = helpers::json::DecodeText(c.json, f);
    if (*c.want == '\0') {
      EXPECT_FALSE(e) << c.json << " -> " << e.Text();
    } else {
      ASSERT_TRUE(e) << c.json;
      EXPECT_EQ(e.Text().rfind(c.want, 0), 0u) << c.json << " -> " << e.Text();
    }
  }
}

// Returns "decode: " plus the error text when decoding fails, and the rule check's text otherwise.
// The result is "" only when both pass, so one string tells a decoding failure from a rule
// failure.
template <class Form>
std::string RulesOf(const char* json, std::vector<dto::FieldCheck> (*rules)(const Form&)) {
  Form f;
  helpers::Error e = helpers::json::DecodeText(json, f);
  if (e) return "decode: " + e.Text();
  e = dto::CheckFields(rules(f));
  return e ? e.Text() : "";
}

}  // namespace

TEST(SettingsFileForm, Decoding) {
  RunDecodeCases<dto::SettingsFile>({
      {R"({})", ""},
      {R"(null)", ""},
      {R"({"somethingElse": [1, 2], "backend": {"serialNumber": "x"}})", ""},
      {R"({"channels": {"1": {"mcuId": 1, "cuId": 1}, "13": null}})", ""},
      {R"([])", "json: cannot decode array"},
      {R"({"backend": 1})", "json: member \"backend\""},
      {R"({"backend": {"shutdown": "yes"}})", "json: member \"backend\": json: member \"shutdown\""},
      {R"({"channels": {"a": {}}})", "json: member \"channels\": json: invalid map key a"},
      {R"({"channels": {"-1": {}}})", "json: member \"channels\": json: invalid map key -1"},
      {R"({"channels": {"4294967296": {}}})", "json: member \"channels\": json: invalid map key 4294967296"},
      {R"({"channels": {"1": {"prescale": 256}}})", "json: member \"channels\""},
      {R"({"frontend": {"mainPlotMode": 1.5}})", "json: member \"frontend\""},
      {R"({"temperature": {"1": {"calibration": {"x": ["a"]}}}})", "json: member \"temperature\""},
      {R"({"backend": {)", "json: "},
  });

  // Member names match without regard to letter case, and a later member replaces an earlier one.
  // "BACKEND" then "backend" leaves "last", and "Channels" fills the channel map under key 7.
  dto::SettingsFile f;
  ASSERT_FALSE(helpers::json::DecodeText(
      R"({"BACKEND": {"serialNumber": "first"}, "backend": {"serialNumber": "last"}, "Channels": {"7": {"mcuId": 1, "cuId": 3}}})",
      f));
  ASSERT_TRUE(f.Backend && f.Backend->SerialNumber);
  EXPECT_EQ(*f.Backend->SerialNumber, "last");
  ASSERT_TRUE(f.Channels);
  EXPECT_EQ(f.Channels->count(7), 1u);
  // Sections that the input never names stay unset rather than being filled with defaults.
  EXPECT_FALSE(f.AutoCool || f.Frontend || f.Plotting || f.Temperature);
}

TEST(SettingsPostForm, DecodingChecksMcusWithoutUsingThem) {
  // The MCU map is decoded with the same strictness as the other sections. A key of 256 does not
  // fit, and a number where plllock wants a boolean fails, although this form's rules never look
  // at these records.
  RunDecodeCases<dto::SettingsPost>({
      {R"({"mcus": {"1": {"mcuStatus": 3}}, "temperature": {"secondSensor": true}})", ""},
      {R"({"mcus": {"256": {}}})", "json: member \"mcus\": json: invalid map key 256"},
      {R"({"mcus": {"1": {"plllock": 1}}})", "json: member \"mcus\""},
      {R"({"temperature": {"secondSensor": 1}})", "json: member \"temperature\""},
  });
}

TEST(SettingsForms, RulesOfTheSectionsUnderTheirNames) {
  const struct {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({})", ""},
      {R"({"backend": {"intTime": 5}})", "validation failed: 'backend.intTime' fails rule 'gte=10'"},
      {R"({"frontend": {"homePageDividerPos": 2}})",
       "validation failed: 'frontend.homePageDividerPos' fails rule 'lte=1'"},
      {R"({"plotting": {"CameraPlot": {"cols": 2}}})",
       "validation failed: 'plotting.CameraPlot.rows' fails rule 'required'"},
      {R"({"plotting": {"temperaturePlotSettings": {"time_window": "week"}}})",
       "validation failed: 'plotting.temperaturePlotSettings.time_window' fails rule 'oneof=1h 8h day 3days max'"},
      // Channel records in the map are not checked by the rules.
      {R"({"channels": {"1": {"cuId": 13}}})", ""},
      {R"({"backend": {"intTime": 5}, "frontend": {"homePageDividerPos": -1}})",
       "validation failed: 'backend.intTime' fails rule 'gte=10'; 'frontend.homePageDividerPos' fails rule 'gte=0'"},
  };
  // Both forms must give the same message for every case, with each section's rule failures named
  // after the section's member, as in 'backend.intTime'. Failures from several sections are joined
  // in one message.
  for (const auto& c : cases) {
    EXPECT_EQ(RulesOf(c.json, dto::SettingsFileRules), c.want) << c.json;
    EXPECT_EQ(RulesOf(c.json, dto::SettingsPostRules), c.want) << c.json;
  }
}

TEST(SettingsForms, WrittenInDeclaredOrderWithoutAbsentMembers) {
  dto::Settings r;
  r.Temperature = dto::TemperatureLast{};
  r.Mcus = dto::MicroControllerUnitMap{{2, dto::MicroControllerUnit{2}}, {1, dto::MicroControllerUnit{1}}};
  r.Backend = dto::Backend{};
  r.Backend->SerialNumber = "<&>";
  EXPECT_EQ(
      *helpers::json::Encode(r),
      R"({"backend":{"serialNumber":"\u003c\u0026\u003e"},"mcus":{"1":{"mcuId":1,"mcuStatus":0,"error":0,"plllock":false,"major":0,"minor":0},)"
      R"("2":{"mcuId":2,"mcuStatus":0,"error":0,"plllock":false,"major":0,"minor":0}},)"
      R"("temperature":{"secondSensor":false,"time":0,"1":{"voltage":0,"temperature":0},"2":{"voltage":0,"temperature":0}}})");

  dto::SettingsFile f;
  f.Temperature = dto::TemperatureConfig{};
  f.Channels = dto::ChannelUnitMap{};
  f.AutoCool = dto::AutoCool{};
  // Sections that were set but are empty are written as {}, and unset ones are left out. The order
  // follows the form's declaration (autocool, channels, temperature), not the order of assignment
  // above. A default post form writes just {}.
  EXPECT_EQ(*helpers::json::Encode(f), R"({"autocool":{},"channels":{},"temperature":{}})");
  EXPECT_EQ(*helpers::json::Encode(dto::SettingsPost{}), "{}");
}
