/*
 * Tests for the plot settings: the fresh JSON form, the camera grid computed from channel count
 * and aspect ratio, the bounds a given grid must meet, colour map names, the camera map upload and
 * a full document round trip. An API change (ParseRequest) stops at the first failing member and
 * returns its error. A stored document (ParseFile) applies every member and logs each failure. A
 * fixture installs a capturing log sink per test so those logged errors can be read back.
 */
#include "shared/PlotSettings.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "helpers/Json.hpp"
#include "helpers/Log.hpp"

namespace {

// Encodes a value as JSON, tab-indented when asked, and returns the text.
template <class T>
std::string Json(const T& v, bool indent = false) {
  return helpers::json::Encode(v, indent).Value();
}

// Decodes JSON text into a form of type T; a decode error fails the test without stopping it, and
// the form is returned either way.
template <class T = dto::PlotSettings>
T Form(std::string_view text) {
  T f;
  helpers::Error e = helpers::json::DecodeText(text, f);
  EXPECT_FALSE(e) << e.Text();
  return f;
}

// Collects the log lines written while it is installed.
class LogCapture : public helpers::LogSink {
 public:
  // Lines may arrive from other threads, so each append and each read is taken under the mutex.
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // Returns a copy, so the caller can look at the lines while logging goes on.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Each test gets its own log capture and a fresh settings object; TearDown clears the sink so one
// test's capture does not collect the next test's lines.
class PlotSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { helpers::SetLogSink(log); }
  void TearDown() override { helpers::SetLogSink(nullptr); }

  // Error lines logged so far, without their date and time.
  std::vector<std::string> ErrorLines() {
    std::vector<std::string> out;
    for (const auto& l : log->Lines()) {
      // Keeps the text from "ERROR" to the line's end less its last character: pos + 1 skips the
      // space before "ERROR", and the length size - pos - 2 drops that space and one trailing
      // character.
      const auto pos = l.find(" ERROR ");
      if (pos != std::string::npos) out.push_back(l.substr(pos + 1, l.size() - pos - 2));
    }
    return out;
  }

  std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
  // Made without a channel count, so its camera grid starts at one column and one row.
  std::shared_ptr<shared::PlotSettings> p = shared::NewPlotSettings();
};

// Reads the camera plot's current form from a settings object.
dto::CameraPlotSettings Camera(const shared::PlotSettings& p) { return p.CameraPlot.GetConfig(); }

}  // namespace

TEST_F(PlotSettingsTest, FreshForm) {
  // The four line-plot members share these leading fields; only y_grid differs, true for the two
  // home plots and false for the two IV plots.
  const std::string line = R"("ylog":false,"yscales_auto":true,"yscales_min":0,"yscales_max":0,"x_grid":false,)";
  EXPECT_EQ(
      Json(p->GetConfig()),
      R"({"high_performance_mode":false,"normalized":true,"legend_enabled":false,)"
      R"("HomeCountsLine":{)" +
          line +
          R"("y_grid":true,"time_window":0},)"
          R"("HomeCountsBar":{)" +
          line +
          R"("y_grid":true,"time_window":0},)"
          R"("IVCounts":{)" +
          line +
          R"("y_grid":false,"time_window":0},)"
          R"("IVVoltage":{)" +
          line +
          R"("y_grid":false,"time_window":0},)"
          R"("HomeWaterfall":{"ymax":1000000000,"colormapStyle":"Heat"},)"
          R"("CameraPlot":{"aspectRatio":1,"custom":false,"cols":1,"rows":1,"map":{}},)"
          R"("temperaturePlotSettings":{"yscales_auto_voltage":true,"yscales_min_voltage":0,"yscales_max_voltage":10,)"
          R"("yscales_auto_temp":true,"yscales_min_temp":0,"yscales_max_temp":320,"time_window":"3days"}})");
}

// The table traces the grid rule. With ratio 1, 12 channels give 4 columns and 3 rows, 13 need 4
// by 4 and 24 need 5 by 5. Ratio 2 widens 12 channels to 5 by 3, and ratio 0.5 narrows them to 3
// by 4.
TEST_F(PlotSettingsTest, GridFromChannelCountAndAspectRatio) {
  struct Case {
    std::uint32_t channels;
    double ratio;
    std::uint32_t cols, rows;
  };
  const Case cases[] = {
      {0, 1, 1, 1},
      {1, 1, 1, 1},
      {2, 1, 2, 1},
      {3, 1, 2, 2},
      {4, 1, 2, 2},
      {5, 1, 3, 2},
      {6, 1, 3, 2},
      {7, 1, 3, 3},
      {9, 1, 3, 3},
      {10, 1, 4, 3},
      {12, 1, 4, 3},
      {13, 1, 4, 4},
      {24, 1, 5, 5},
      {12, 2, 5, 3},
      {12, 0.5, 3, 4},
      {12, 0, 4, 3},  // a ratio that is not positive counts as 1
      {12, -3, 4, 3},
      // An absurd ratio must not overflow the grid conversion: the columns
      // saturate and the rows grow by one to hold the channels.
      {12, 1e300, 4294967295u, 1},
  };
  // A fresh object per case; the ratio is parsed first and the channel count set after, so the
  // recomputed grid uses both.
  for (const Case& c : cases) {
    auto s = shared::NewPlotSettings();
    dto::CameraPlotSettings in;
    in.AspectRatio = c.ratio;
    ASSERT_FALSE(s->CameraPlot.ParseConfig(in));
    s->CameraPlot.SetChannelNumber(c.channels);
    const auto got = Camera(*s);
    EXPECT_EQ(got.Cols, c.cols) << c.channels << " channels, ratio " << c.ratio;
    EXPECT_EQ(got.Rows, c.rows) << c.channels << " channels, ratio " << c.ratio;
    // A non-positive ratio reads back as 1, which is why the 0 and -3 cases match the ratio-1
    // grid; 1e300 is kept as given.
    EXPECT_EQ(got.AspectRatio, c.ratio > 0 ? c.ratio : 1.0);
  }
}

TEST_F(PlotSettingsTest, ComputedGridOverridesCustomGrid) {
  p->CameraPlot.SetChannelNumber(12);
  ASSERT_FALSE(p->CameraPlot.ParseConfig(Form<dto::CameraPlotSettings>(R"({"custom":true,"cols":12,"rows":1})")));
  // Setting the channel count again recomputes the grid over the custom 12 by 1 just parsed; the
  // custom flag itself stays true.
  p->CameraPlot.SetChannelNumber(12);
  EXPECT_EQ(Json(Camera(*p)), R"({"aspectRatio":1,"custom":true,"cols":4,"rows":3,"map":{}})");
}

TEST_F(PlotSettingsTest, CameraGridBoundedByChannelCount) {
  struct Case {
    const char* camera;
    const char* err;   // "" = accepted
    const char* form;  // camera form afterwards
  };
  // With 12 channels, members applied before the failing check remain and the rest keep their
  // earlier values. In the second case rows 2 is applied and cols 13 is refused, leaving 4 columns
  // and 2 rows.
  const Case cases[] = {
      // Each dimension is bounded on its own.
      {R"({"cols":12,"rows":12})", "", R"({"aspectRatio":1,"custom":false,"cols":12,"rows":12,"map":{}})"},
      {R"({"cols":13,"rows":2,"map":{"1":1}})", "Cols value cant be larger than 12",
       R"({"aspectRatio":1,"custom":false,"cols":4,"rows":2,"map":{}})"},
      // Rows are checked before columns; ratio and custom flag are already applied.
      {R"({"aspectRatio":2,"custom":true,"rows":13,"cols":2,"map":{"1":1}})", "Rows value cant be larger than 12",
       R"({"aspectRatio":2,"custom":true,"cols":4,"rows":3,"map":{}})"},
      // A given ratio is stored as is, even 0; the grid is not recomputed.
      {R"({"aspectRatio":0,"cols":2,"rows":6,"map":{"2":12,"1":1}})", "",
       R"({"aspectRatio":0,"custom":false,"cols":2,"rows":6,"map":{"1":1,"2":12}})"},
  };
  // Every case starts from 12 channels on a fresh object, so the earlier state is the computed 4
  // by 3 grid with an empty map.
  for (const Case& c : cases) {
    auto s = shared::NewPlotSettings();
    s->CameraPlot.SetChannelNumber(12);
    const helpers::Error e = s->CameraPlot.ParseConfig(Form<dto::CameraPlotSettings>(c.camera));
    EXPECT_EQ(e ? e.Text() : "", c.err) << c.camera;
    EXPECT_EQ(Json(Camera(*s)), c.form) << c.camera;
  }
}

TEST_F(PlotSettingsTest, ColourMapByName) {
  struct Case {
    const char* name;
    const char* err;
    const char* stored;
  };
  // Names match exactly, so lower-case "heat" and the empty string are refused and the stored
  // style stays "Grey".
  for (const Case c : {Case{"Heat", "", "Heat"}, Case{"Grey", "", "Grey"}, Case{"Cold", "", "Cold"},
                       Case{"Cool&Warm", "", "Cool&Warm"}, Case{"heat", "Invalid Colormap Option", "Grey"},
                       Case{"", "Invalid Colormap Option", "Grey"}}) {
    shared::ColorMapSettings m;
    // Sets a known style first, so a refusal can be seen to keep it.
    ASSERT_FALSE(m.ParseConfig(Form<dto::ColorMapSettings>(R"({"colormapStyle":"Grey"})")));
    dto::ColorMapSettings in;
    in.YMax = 42;
    in.ColormapStyle = c.name;
    const helpers::Error e = m.ParseConfig(in);
    EXPECT_EQ(e ? e.Text() : "", c.err) << c.name;
    EXPECT_EQ(m.GetConfig().ColormapStyle, c.stored) << c.name;
    EXPECT_EQ(m.GetConfig().YMax, 42) << c.name;  // applied before the name is looked up
  }
  shared::ColorMapSettings m;
  ASSERT_FALSE(m.ParseConfig(Form<dto::ColorMapSettings>(R"({"colormapStyle":"Cool&Warm"})")));
  EXPECT_EQ(Json(m.GetConfig()), R"({"ymax":1000000000,"colormapStyle":"Cool\u0026Warm"})");
}

// An API change ends at the first failing member; the document applies the
// rest and logs each failure.
TEST_F(PlotSettingsTest, ApiStopsAtFirstFailureDocumentLogsAndContinues) {
  // HomeWaterfall carries a bad colour map name, and CameraPlot carries 13 rows where 12 channels
  // allow at most 12.
  const char* change =
      R"({"normalized":false,"IVVoltage":{"ylog":true},"HomeWaterfall":{"ymax":5,"colormapStyle":"heat"},)"
      R"("CameraPlot":{"aspectRatio":3,"custom":true,"rows":13,"cols":2},"temperaturePlotSettings":{"time_window":"day"}})";

  auto api = shared::NewPlotSettings();
  api->CameraPlot.SetChannelNumber(12);
  // The API path returns the colour map error and stops there. normalized, IVVoltage and the
  // waterfall's ymax were applied before it. CameraPlot and temperaturePlotSettings were never
  // reached, so they keep their defaults and nothing is logged.
  const helpers::Error e = api->ParseRequest(Form(change));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "Invalid Colormap Option");
  dto::PlotSettings got = api->GetConfig();
  EXPECT_EQ(got.Normalized, false);
  EXPECT_EQ(got.IVVoltage->YLog, true);
  EXPECT_EQ(got.HomeWaterfall->YMax, 5);
  EXPECT_EQ(got.CameraPlot->AspectRatio, 1);
  EXPECT_EQ(got.CameraPlot->Custom, false);
  EXPECT_EQ(got.TemperaturePlotSettings->TimeWindow, "3days");
  EXPECT_TRUE(ErrorLines().empty());

  auto doc = shared::NewPlotSettings();
  doc->CameraPlot.SetChannelNumber(12);
  // The document path keeps going: it logs the colour map refusal, applies the camera ratio and
  // custom flag, refuses the rows while keeping the computed grid of 3 rows, and applies the time
  // window.
  doc->ParseFile(Form(change));
  got = doc->GetConfig();
  EXPECT_EQ(got.Normalized, false);
  EXPECT_EQ(got.HomeWaterfall->YMax, 5);
  EXPECT_EQ(got.HomeWaterfall->ColormapStyle, "Heat");
  EXPECT_EQ(got.CameraPlot->AspectRatio, 3);
  EXPECT_EQ(got.CameraPlot->Custom, true);
  EXPECT_EQ(got.CameraPlot->Rows, 3u);
  EXPECT_EQ(got.TemperaturePlotSettings->TimeWindow, "day");
  EXPECT_EQ(ErrorLines(),
            (std::vector<std::string>{"ERROR Invalid Colormap Option", "ERROR Rows value cant be larger than 12"}));
}

TEST_F(PlotSettingsTest, DocumentWithoutChannelsCannotSetAGrid) {
  // No channels loaded: the channel count stays 0 and any stored grid is refused (logged).
  p->ParseFile(Form(R"({"legend_enabled":true,"CameraPlot":{"cols":4,"rows":3}})"));
  // The bound in the message is the channel count, 0 when no channels are loaded.
  EXPECT_EQ(ErrorLines(), (std::vector<std::string>{"ERROR Rows value cant be larger than 0"}));
  EXPECT_EQ(p->GetConfig().LegendEnabled, true);
  // The grid stays at its one-column start, while the legend flag in the same document is applied.
  EXPECT_EQ(Camera(*p).Cols, 1u);
}

TEST_F(PlotSettingsTest, PlotOptionsStoredWithoutChecks) {
  // A minimum above the maximum and a fractional time window are both accepted and stored as
  // given.
  ASSERT_FALSE(p->ParseRequest(Form(R"({"HomeCountsBar":{"yscales_min":10,"yscales_max":-10,"time_window":0.25}})")));
  EXPECT_EQ(
      Json(p->HomeBar.GetConfig()),
      R"({"ylog":false,"yscales_auto":true,"yscales_min":10,"yscales_max":-10,"x_grid":false,"y_grid":true,"time_window":0.25})");
}

TEST_F(PlotSettingsTest, CameraMapUploadAndDownloadForm) {
  p->CameraPlot.SetChannelNumber(12);
  ASSERT_FALSE(p->CameraPlot.ParseConfig(Form<dto::CameraPlotSettings>(R"({"custom":true,"cols":6,"rows":2})")));

  // LoadMap takes raw JSON text, a separate path from ParseConfig.
  ASSERT_FALSE(p->CameraPlot.LoadMap(R"({"1": 5, "10": 3, "2": 7})"));
  dto::CameraPlotSettings cam = Camera(*p);
  ASSERT_TRUE(cam.Map && *cam.Map);
  // The download writes the map by itself, members in the order of their names.
  EXPECT_EQ(Json(**cam.Map, true), "{\n\t\"1\": 5,\n\t\"10\": 3,\n\t\"2\": 7\n}");
  // Loading a map touches neither the grid nor the custom flag.
  EXPECT_EQ(cam.Cols, 6u);
  EXPECT_EQ(cam.Rows, 2u);
  EXPECT_EQ(cam.Custom, true);

  struct Case {
    const char* upload;
    bool fails;
    const char* mapAfter;  // the "map" member afterwards
  };
  // Failing uploads leave the previous map: an array, a negative value, a non-numeric key and
  // broken JSON. "{}" empties the map, "null" removes it, and a repeated key keeps its last value.
  const Case cases[] = {
      {"[1, 2]", true, R"({"1":5,"10":3,"2":7})"},
      {R"({"1": -5})", true, R"({"1":5,"10":3,"2":7})"},
      {R"({"a": 1})", true, R"({"1":5,"10":3,"2":7})"},
      {R"({"1": 5)", true, R"({"1":5,"10":3,"2":7})"},
      {"{}", false, "{}"},
      {"null", false, "null"},  // no map at all
      {R"({"3": 1, "3": 2})", false, R"({"3":2})"},
  };
  for (const Case& c : cases) {
    // The same three-entry map is loaded before every case, so each outcome is measured against
    // it.
    ASSERT_FALSE(p->CameraPlot.LoadMap(R"({"1": 5, "10": 3, "2": 7})"));
    const helpers::Error e = p->CameraPlot.LoadMap(c.upload);
    EXPECT_EQ(static_cast<bool>(e), c.fails) << c.upload;
    const std::string form = Json(Camera(*p));
    // Takes everything after the "map": member name; the map is the form's last member, so the
    // rest is the map followed by the form's closing brace.
    EXPECT_EQ(form.substr(form.find("\"map\":") + 6), std::string(c.mapAfter) + "}") << c.upload;
  }
}

TEST_F(PlotSettingsTest, MapInAChangeReplacesTheWholeMapAndNullKeepsIt) {
  p->CameraPlot.SetChannelNumber(4);
  ASSERT_FALSE(p->CameraPlot.LoadMap(R"({"1":1,"2":2})"));
  // A null map in a change keeps the loaded map, even though cols and rows are applied.
  ASSERT_FALSE(p->ParseRequest(Form(R"({"CameraPlot":{"cols":2,"rows":2,"map":null}})")));
  EXPECT_EQ(Json(**Camera(*p).Map), R"({"1":1,"2":2})");
  // A map in a change replaces the whole map; entries "1" and "2" are not merged into it.
  ASSERT_FALSE(p->ParseRequest(Form(R"({"CameraPlot":{"cols":2,"rows":2,"map":{"4":3}}})")));
  EXPECT_EQ(Json(**Camera(*p).Map), R"({"4":3})");
}

TEST_F(PlotSettingsTest, DocumentRoundTrip) {
  p->CameraPlot.SetChannelNumber(12);
  ASSERT_FALSE(p->ParseRequest(Form(
      R"({"high_performance_mode":true,"normalized":false,"legend_enabled":true,)"
      R"("HomeCountsLine":{"ylog":true,"yscales_auto":false,"yscales_min":1e-7,"yscales_max":1e21,"x_grid":true,"y_grid":false,"time_window":60},)"
      R"("IVCounts":{"y_grid":true},"HomeWaterfall":{"ymax":123.5,"colormapStyle":"Cold"},)"
      R"("CameraPlot":{"aspectRatio":1.5,"custom":true,"cols":3,"rows":4,"map":{"12":1,"1":12,"2":11}},)"
      R"("temperaturePlotSettings":{"yscales_auto_voltage":false,"yscales_min_voltage":0.5,"yscales_max_voltage":2,"yscales_auto_temp":false,"yscales_min_temp":2.5,"yscales_max_temp":4,"time_window":"8h"}})")));
  // The indented document sorts map keys as strings, so "12" falls between "1" and "2".
  const std::string saved = Json(p->GetConfig(), true);
  EXPECT_NE(saved.find("\t\t\"map\": {\n\t\t\t\"1\": 12,\n\t\t\t\"12\": 1,\n\t\t\t\"2\": 11\n\t\t}"), std::string::npos)
      << saved;

  // The load order of a start: channels first, then the document's plot member.
  auto next = shared::NewPlotSettings();
  next->CameraPlot.SetChannelNumber(12);
  // With the channel count set first, the stored 3 by 4 grid passes the bounds check; the reload
  // logs nothing and encodes back to the same text byte for byte.
  next->ParseFile(Form(saved));
  EXPECT_TRUE(ErrorLines().empty());
  EXPECT_EQ(Json(next->GetConfig(), true), saved);
}
