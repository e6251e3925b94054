/*
 * Tests the temperature section: its two request views of the latest and full sample histories,
 * its file form of per-sensor calibration tables, and how ParseFile and ParseRequest apply decoded
 * documents. A new section comes from shared::NewTempSettings and JSON passes through
 * helpers::json. File text is decoded into dto::TemperatureConfig before ParseFile sees it, so
 * decode failures never reach the section. The cases pin down which edits survive a refused
 * document, including a partial apply of sensor 1 before sensor 2 fails. A seeded fuzz run checks
 * that any applied document round-trips through the file form.
 */
#include "shared/TemperatureSettings.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "helpers/Json.hpp"

namespace {

using shared::TemperatureSettings;

// Builds a fresh section per test so no test sees another's samples, tables or flag; a failed
// construction is recorded before the result is dereferenced.
std::shared_ptr<TemperatureSettings> NewSection() {
  auto s = shared::NewTempSettings();
  EXPECT_TRUE(s.Ok());
  return *s;
}

template <class T>
std::string Json(const T& v) {
  // Encodes any DTO to compact JSON, which is what the expected strings are compared against byte
  // for byte.
  auto r = helpers::json::Encode(v);
  EXPECT_TRUE(r.Ok()) << r.Err().Text();
  // An empty string on failure makes the following comparison fail instead of dereferencing an
  // error result.
  return r.Ok() ? *r : std::string();
}

// Mirrors the file load path: a decode error is returned before the section is touched, otherwise
// ParseFile's own error, with a null error meaning success.
helpers::Error ApplyFileText(TemperatureSettings& t, std::string_view text) {
  dto::TemperatureConfig cfg;
  if (helpers::Error e = helpers::json::DecodeText(text, cfg)) return e;
  return t.ParseFile(cfg);
}

// A new section holds the built-in tables of 384 points, both named "Default", and starts with the
// second sensor off.
TEST(TemperatureSettings, NewSectionHasBuiltInTablesAndSensor2Off) {
  auto t = NewSection();
  EXPECT_FALSE(t->IsSecondSensorEnabled());
  EXPECT_EQ(t->Sensor1Data.Calibration.GetFile().FileName, "Default");
  EXPECT_EQ(t->Sensor2Data.Calibration.GetFile().FileName, "Default");
  EXPECT_EQ(t->Sensor1Data.Calibration.GetFile().X->size(), 384u);
}

// Without samples the latest-sample form fills zeros for both sensors, while the full form uses
// nulls and leaves sensor 2 out because the flag is off.
TEST(TemperatureSettings, ApiFormsWithoutSamples) {
  auto t = NewSection();
  EXPECT_EQ(Json(t->GetRequest()),
            R"({"secondSensor":false,"time":0,"1":{"voltage":0,"temperature":0},"2":{"voltage":0,"temperature":0}})");
  EXPECT_EQ(Json(t->GetRequestFull()), R"({"secondSensor":false,"1":{"time":null,"voltage":null,"temperature":null}})");
}

// Each sensor's sample appears in both forms: the latest form takes its time from sensor 1, and
// the full form gives one-element arrays per sensor.
TEST(TemperatureSettings, ApiFormsWithSamples) {
  auto t = NewSection();
  t->Sensor1Data.AddRaw(1700000000.25, 1.1, 30.5);
  t->Sensor2Data.AddRaw(1700000001.5, 0.5, 300);
  t->EnableSecondSensor(true);
  EXPECT_EQ(Json(t->GetRequest()),
            R"({"secondSensor":true,"time":1700000000.25,"1":{"voltage":1.1,"temperature":30.5},)"
            R"("2":{"voltage":0.5,"temperature":300}})");
  EXPECT_EQ(Json(t->GetRequestFull()),
            R"({"secondSensor":true,"1":{"time":[1700000000.25],"voltage":[1.1],"temperature":[30.5]},)"
            R"("2":{"time":[1700000001.5],"voltage":[0.5],"temperature":[300]}})");
  // Switching sensor 2 off drops it from the full form even though its history still holds a
  // sample.
  t->EnableSecondSensor(false);
  EXPECT_FALSE(t->GetRequestFull().Sensor2.has_value());
}

TEST(TemperatureSettings, FileForm) {
  auto t = NewSection();
  t->Sensor1Data.Calibration.Set("a&b<c>.txt", {0.5, 1.6}, {300, 4});
  t->Sensor2Data.Calibration.Set("", {}, {});
  EXPECT_EQ(
      Json(t->GetFile()),
      R"({"secondSensor":false,"1":{"calibration":{"x":[0.5,1.6],"y":[300,4],"filename":"a\u0026b\u003cc\u003e.txt"}},)"
      R"("2":{"calibration":{"x":[],"y":[],"filename":""}}})");
}

// Decoding the escaped file name gives back the raw "a&b.txt", and the flag travels with the file
// form.
TEST(TemperatureSettings, FileFormRoundTrips) {
  auto a = NewSection();
  a->Sensor1Data.Calibration.Set("a&b.txt", {0.5, 1.6}, {300, 4});
  a->EnableSecondSensor(true);
  auto b = NewSection();
  ASSERT_FALSE(ApplyFileText(*b, Json(a->GetFile())));
  EXPECT_EQ(Json(b->GetFile()), Json(a->GetFile()));
  EXPECT_EQ(b->Sensor1Data.Calibration.GetFile().FileName, "a&b.txt");
  EXPECT_TRUE(b->IsSecondSensorEnabled());
}

// Each case starts from a new section, so the expected names and flag show exactly what a document
// changed. Key matching ignores case, a null or empty member keeps the built-in table, and on any
// error the flag is left as it was. The sensor 2 case shows that sensor 1's table is already in
// place when sensor 2 is refused.
TEST(TemperatureSettings, ParseFileCases) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // "" for success
    const char* file1;  // sensor 1's file name afterwards
    const char* file2;
    bool second;  // flag afterwards
  };
  const std::vector<Case> cases = {
      {"both tables and flag",
       R"({"secondSensor":true,"1":{"calibration":{"x":[1,2],"y":[3,4],"filename":"one"}},)"
       R"("2":{"calibration":{"x":[],"y":[],"filename":"two"}}})",
       "", "one", "two", true},
      {"names in any case", R"({"SECONDSENSOR":true,"1":{"Calibration":{"X":[1,2],"Y":[3,4],"FileName":"one"}}})", "",
       "one", "Default", true},
      {"member without calibration", R"({"1":{},"2":null,"secondSensor":true})", "", "Default", "Default", true},
      {"empty file name", R"({"1":{"calibration":{"x":[1],"y":[2],"filename":""}},"secondSensor":true})",
       "missing filename calibration", "Default", "Default", false},
      {"absent file name", R"({"1":{"calibration":{"x":[1],"y":[2]}}})", "missing filename calibration", "Default",
       "Default", false},
      {"null temperatures", R"({"1":{"calibration":{"x":[1],"y":null,"filename":"f"}}})",
       "missing temperature data calibration", "Default", "Default", false},
      {"sensor 2 without voltages",
       R"({"secondSensor":true,"1":{"calibration":{"x":[1,2],"y":[3,4],"filename":"one"}},)"
       R"("2":{"calibration":{"y":[1],"filename":"two"}}})",
       "missing voltage data calibration", "one", "Default", false},
      {"empty object", "{}", "", "Default", "Default", false},
      {"null document", "null", "", "Default", "Default", false},
  };
  // SCOPED_TRACE labels every failure below with the case name.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto t = NewSection();
    const helpers::Error err = ApplyFileText(*t, tc.text);
    // A null error's text is empty, which matches the "" of the success cases.
    EXPECT_EQ(err.Text(), tc.error);
    EXPECT_EQ(t->Sensor1Data.Calibration.GetFile().FileName, tc.file1);
    EXPECT_EQ(t->Sensor2Data.Calibration.GetFile().FileName, tc.file2);
    EXPECT_EQ(t->IsSecondSensorEnabled(), tc.second);
  }
}

// Each text must fail in the decoder: a string flag, a non-number in x, an array as the top value,
// and 1e999, which does not fit a double.
TEST(TemperatureSettings, FileFormOfWrongTypeFailsToDecode) {
  for (const char* text : {R"({"secondSensor":"yes"})", R"({"1":{"calibration":{"x":["a"]}}})", R"([])",
                           R"({"1":{"calibration":{"x":[1e999],"y":[1],"filename":"f"}}})"}) {
    dto::TemperatureConfig cfg;
    EXPECT_TRUE(helpers::json::DecodeText(text, cfg)) << text;
  }
}

// ParseRequest with no flag in the post leaves both the flag and the histories alone; with a flag
// it stores it and empties both histories even when the value is unchanged.
TEST(TemperatureSettings, SetSettingsEmptiesHistoriesEvenWithoutChange) {
  auto t = NewSection();
  t->EnableSecondSensor(true);
  t->Sensor1Data.AddRaw(1, 1, 1);
  t->Sensor2Data.AddRaw(1, 1, 1);

  ASSERT_FALSE(t->ParseRequest(dto::TemperaturePost{}));
  EXPECT_EQ(t->Sensor1Data.GetRequest().Time.size(), 1u);

  dto::TemperaturePost post;
  ASSERT_FALSE(helpers::json::DecodeText(R"({"secondSensor":true})", post));
  ASSERT_FALSE(t->ParseRequest(post));
  EXPECT_TRUE(t->IsSecondSensorEnabled());
  EXPECT_TRUE(t->Sensor1Data.GetRequest().Time.empty());
  EXPECT_TRUE(t->Sensor2Data.GetRequest().Time.empty());

  // The direct switch keeps the histories.
  t->Sensor1Data.AddRaw(2, 1, 1);
  // EnableSecondSensor returns a null error and, unlike ParseRequest, keeps sensor 1's new sample.
  EXPECT_FALSE(t->EnableSecondSensor(false));
  EXPECT_EQ(t->Sensor1Data.GetRequest().Time.size(), 1u);
  // The post still encodes as it was decoded, so ParseRequest does not change its argument.
  EXPECT_EQ(Json(post), R"({"secondSensor":true})");
}

// Random JSON documents into the section's decoders and appliers: an
// applied document reads back as a file form that rebuilds the same
// section, and a request's flag is stored with both histories emptied.
TEST(TemperatureSettings, FuzzDecoders) {
  // Structural pieces, known keys and edge values such as 1e400 and empty arrays, so random
  // strings sometimes decode.
  const std::vector<std::string> tokens = {"{",
                                           "}",
                                           "[",
                                           "]",
                                           ",",
                                           ":",
                                           "\"1\"",
                                           "\"2\"",
                                           "\"x\"",
                                           "\"y\"",
                                           "\"filename\"",
                                           "\"calibration\"",
                                           "\"secondSensor\"",
                                           "true",
                                           "false",
                                           "null",
                                           "0",
                                           "-1.5",
                                           "1e400",
                                           "\"f\"",
                                           "\"\"",
                                           "[1,2]",
                                           "[]"};
  // A fixed seed makes every run see the same 5000 documents.
  std::mt19937 rng(7);
  int applied = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    // Even rounds join up to 23 random tokens, mostly malformed; odd rounds build an object of up
    // to 3 members from the list below.
    if (round % 2 == 0) {
      const int n = static_cast<int>(rng() % 24);
      for (int i = 0; i < n; ++i) text += tokens[rng() % tokens.size()];
    } else {
      // A well-formed section with members picked at random, so that the
      // appliers see documents they accept as well as ones they refuse.
      const std::vector<std::string> members = {R"("secondSensor":true)",
                                                R"("secondSensor":false)",
                                                R"("secondSensor":null)",
                                                R"("1":{"calibration":{"filename":"f","x":[0.5,1.5],"y":[300,4]}})",
                                                R"("2":{"calibration":{"filename":"g","x":[],"y":[1e3]}})",
                                                R"("2":{"calibration":{"x":[1],"y":[2]}})",
                                                R"("1":{"calibration":{"filename":"h","y":[2]}})",
                                                R"("2":{})",
                                                R"("x":[1,2])"};
      // Duplicate members can be picked, so the same key may appear twice in one object.
      text = "{";
      const int n = static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) text += (i ? "," : "") + members[rng() % members.size()];
      text += "}";
    }
    SCOPED_TRACE(text);
    auto t = NewSection();
    dto::TemperatureConfig cfg;
    // Decoders return an error on failure, so this branch runs only when the text both decodes and
    // is applied.
    if (!helpers::json::DecodeText(text, cfg) && !t->ParseFile(cfg)) {
      ++applied;
      // A flag is checked only when the document set one; an absent flag keeps the new section's
      // default.
      if (cfg.SecondSensor) {
        EXPECT_EQ(t->IsSecondSensorEnabled(), *cfg.SecondSensor);
      }
      // The file form of the applied section must apply to another new section and encode to the
      // same text.
      const std::string file = Json(t->GetFile());
      auto rebuilt = NewSection();
      ASSERT_FALSE(ApplyFileText(*rebuilt, file)) << file;
      EXPECT_EQ(Json(rebuilt->GetFile()), file);
    }
    // Gives sensor 1 exactly one sample, so the size checked below tells whether ParseRequest
    // emptied the history.
    t->Sensor1Data.AddRaw(1, static_cast<double>(rng() % 3000) / 1000.0, 1);
    dto::TemperaturePost post;
    if (!helpers::json::DecodeText(text, post)) {
      const bool before = t->IsSecondSensorEnabled();
      EXPECT_FALSE(t->ParseRequest(post));
      // An absent flag in the post keeps the previous value, and a present one empties the
      // history: for example {"secondSensor":null} keeps one sample.
      EXPECT_EQ(t->IsSecondSensorEnabled(), post.SecondSensor.value_or(before));
      EXPECT_EQ(t->Sensor1Data.GetRequest().Time.size(), post.SecondSensor ? 0u : 1u);
    }
  }
  // The token mix reaches the appliers, not only the decoders' refusals.
  EXPECT_GT(applied, 1000);
}

}  // namespace
