/*
 * Exercises shared::Frontend, which holds the UI settings and shows them in two JSON forms.
 * GetRequest is the API form and also carries homepageSelection and homePageDividerPos. GetFile is
 * the document form and leaves those two out. ParseRequest merges a partly filled dto::Frontend
 * into the current state, while ParseFile loads a document and skips the in-memory members. Most
 * checks compare whole encoded strings, so member order and number formatting are part of what is
 * tested.
 */
#include "shared/Frontend.hpp"

#include <gtest/gtest.h>

#include "helpers/Json.hpp"

namespace {

template <class T>
std::string Json(const T& v, bool indent = false) {
  // Encodes compactly unless indent is set and returns the encoded text.
  return helpers::json::Encode(v, indent).Value();
}

// Decodes a test literal into a dto::Frontend. A decode error is reported as a non-fatal failure
// with its text, and the object is still returned so the test goes on.
dto::Frontend Form(std::string_view text) {
  dto::Frontend f;
  helpers::Error e = helpers::json::DecodeText(text, f);
  EXPECT_FALSE(e) << e.Text();
  return f;
}

}  // namespace

TEST(Frontend, FreshApiForm) {
  shared::Frontend f;
  // These are the defaults of a fresh object: homepageSelection is null and the divider sits at
  // 0.5.
  EXPECT_EQ(
      Json(f.GetRequest()),
      R"({"ivConfig":{"start":0,"stop":20,"step":1},)"
      R"("ivDownloadSettings":{"filename":"ivData","extraDetails":"","dataType":"json","autoDownload":false,"timestampInFilename":true},)"
      R"("homepageTableColumns":{"status":false,"counts":true,"biasI":true,"triggerV":true},)"
      R"("recordDownloadSettings":{"dataType":"json"},"autoCooldownEnabled":false,"mainPlotMode":0,)"
      R"("defaultModeSettings":{"waterfall":true,"lineplot":true},"hiddenColumns":[],)"
      R"("homepageSelection":null,"homePageDividerPos":0.5})");
}

TEST(Frontend, FreshDocumentForm) {
  shared::Frontend f;
  // The indented document form uses tabs and ends at hiddenColumns, with neither homepageSelection
  // nor homePageDividerPos.
  EXPECT_EQ(Json(f.GetFile(), true),
            "{\n"
            "\t\"ivConfig\": {\n\t\t\"start\": 0,\n\t\t\"stop\": 20,\n\t\t\"step\": 1\n\t},\n"
            "\t\"ivDownloadSettings\": {\n\t\t\"filename\": \"ivData\",\n\t\t\"extraDetails\": \"\",\n"
            "\t\t\"dataType\": \"json\",\n\t\t\"autoDownload\": false,\n\t\t\"timestampInFilename\": true\n\t},\n"
            "\t\"homepageTableColumns\": {\n\t\t\"status\": false,\n\t\t\"counts\": true,\n\t\t\"biasI\": true,\n"
            "\t\t\"triggerV\": true\n\t},\n"
            "\t\"recordDownloadSettings\": {\n\t\t\"dataType\": \"json\"\n\t},\n"
            "\t\"autoCooldownEnabled\": false,\n"
            "\t\"mainPlotMode\": 0,\n"
            "\t\"defaultModeSettings\": {\n\t\t\"waterfall\": true,\n\t\t\"lineplot\": true\n\t},\n"
            "\t\"hiddenColumns\": []\n"
            "}");
}

TEST(Frontend, DownloadTypesAndPlotModeAreNormalised) {
  struct Case {
    const char* dataType;
    const char* stored;
  };
  // Only the exact lowercase "hdf5" survives. Any other value, including "HDF5", "csv" and the
  // empty string, is stored as "json" for both the IV and the record download settings.
  for (const Case c : {Case{"hdf5", "hdf5"}, Case{"json", "json"}, Case{"HDF5", "json"}, Case{"Json", "json"},
                       Case{"csv", "json"}, Case{"", "json"}}) {
    shared::Frontend f;
    dto::Frontend in;
    in.IvDownloadSettings = dto::IvDownloadSettings{};
    in.IvDownloadSettings->DataType = c.dataType;
    in.RecordDownloadSettings = dto::RecordDownloadSettings{c.dataType};
    f.ParseRequest(in);
    EXPECT_EQ(f.IvDownloadSettings.GetConfig().DataType, c.stored) << c.dataType;
    EXPECT_EQ(f.RecordDownloadSettings.GetConfig().DataType, c.stored) << c.dataType;
  }
  struct ModeCase {
    int given;
    int stored;
  };
  // Each case first sets mode 1, so an out-of-range value that merely kept the previous mode would
  // read 1. Instead, 3 and 255 fall back to 0, while 0 to 2 are kept.
  for (const ModeCase c : {ModeCase{0, 0}, ModeCase{1, 1}, ModeCase{2, 2}, ModeCase{3, 0}, ModeCase{255, 0}}) {
    shared::Frontend f;
    f.ParseRequest(Form(R"({"mainPlotMode":1})"));
    f.ParseRequest(Form(R"({"mainPlotMode":)" + std::to_string(c.given) + "}"));
    EXPECT_EQ(f.GetRequest().MainPlotMode, c.stored) << c.given;
  }
}

TEST(Frontend, DocumentIgnoresTheMembersThatLiveInMemoryOnly) {
  const char* doc = R"({"homePageDividerPos":0.2,"homepageSelection":[1,2],"autoCooldownEnabled":true})";
  shared::Frontend loaded;
  // A document cannot set the divider or the selection: the divider stays 0.5 and the selection
  // stays present but null. autoCooldownEnabled from the same document is still applied.
  loaded.ParseFile(Form(doc));
  const dto::Frontend afterLoad = loaded.GetRequest();
  EXPECT_EQ(afterLoad.HomePageDividerPos, 0.5);
  ASSERT_TRUE(afterLoad.HomepageSelection.has_value());
  // HomepageSelection is an optional holding an optional. Here the outer one is set and the inner
  // one is empty, which encodes as null.
  EXPECT_FALSE(afterLoad.HomepageSelection->has_value());
  EXPECT_EQ(afterLoad.AutoCooldownEnabled, true);

  shared::Frontend changed;
  changed.ParseRequest(Form(doc));
  const std::string api = Json(changed.GetRequest());
  // Through ParseRequest the same two members are taken, and they appear as the last two keys of
  // the API form.
  EXPECT_NE(api.find(R"("homepageSelection":[1,2],"homePageDividerPos":0.2})"), std::string::npos) << api;
  // ... and they never reach the document.
  const std::string file = Json(changed.GetFile());
  EXPECT_EQ(file.find("homepageSelection"), std::string::npos);
  EXPECT_EQ(file.find("homePageDividerPos"), std::string::npos);
}

TEST(Frontend, ListsAreReplacedWholeAndNullLeavesThem) {
  shared::Frontend f;
  f.ParseRequest(Form(R"({"hiddenColumns":["status","biasI"],"homepageSelection":[3,1]})"));
  // A null list leaves the stored list as it was. Only a given array, even an empty one, replaces
  // it whole.
  f.ParseRequest(Form(R"({"hiddenColumns":null,"homepageSelection":null})"));
  std::string api = Json(f.GetRequest());
  EXPECT_NE(api.find(R"("hiddenColumns":["status","biasI"],"homepageSelection":[3,1])"), std::string::npos) << api;

  f.ParseRequest(Form(R"({"hiddenColumns":[],"homepageSelection":[]})"));
  api = Json(f.GetRequest());
  EXPECT_NE(api.find(R"("hiddenColumns":[],"homepageSelection":[])"), std::string::npos) << api;
}

TEST(Frontend, SubRecordsApplyOnlyTheMembersGiven) {
  shared::Frontend f;
  f.ParseRequest(Form(
      R"({"ivConfig":{"step":0,"start":0.1},"ivDownloadSettings":{"filename":"run<1>"},"homepageTableColumns":{"status":true},"defaultModeSettings":{"waterfall":false,"lineplot":false}})"));
  EXPECT_EQ(Json(f.IvConfig.GetConfig()), R"({"start":0.1,"stop":20,"step":0})");  // 32-bit floats written as such
  EXPECT_EQ(
      Json(f.IvDownloadSettings.GetConfig()),
      R"({"filename":"run\u003c1\u003e","extraDetails":"","dataType":"json","autoDownload":false,"timestampInFilename":true})");
  EXPECT_EQ(Json(f.HomepageTableColumns.GetConfig()), R"({"status":true,"counts":true,"biasI":true,"triggerV":true})");
  // The server does not insist that one default plot stays on.
  EXPECT_EQ(Json(f.DefaultModeSettings.GetConfig()), R"({"waterfall":false,"lineplot":false})");
}

TEST(Frontend, DocumentRoundTrip) {
  shared::Frontend f;
  // Every member of the document form is set to a non-default value except
  // defaultModeSettings.lineplot, which is absent and so keeps its default true.
  f.ParseRequest(Form(
      R"({"ivConfig":{"start":-1.5,"stop":33.3,"step":0.25},"ivDownloadSettings":{"filename":"a","extraDetails":"b","dataType":"hdf5","autoDownload":true,"timestampInFilename":false},"homepageTableColumns":{"status":true,"counts":false,"biasI":false,"triggerV":false},"recordDownloadSettings":{"dataType":"hdf5"},"autoCooldownEnabled":true,"mainPlotMode":2,"defaultModeSettings":{"waterfall":false},"hiddenColumns":["x"]})"));
  const std::string saved = Json(f.GetFile(), true);
  shared::Frontend next;
  next.ParseFile(Form(saved));
  // Loading the saved text with ParseFile and saving again must give the same bytes, so nothing
  // GetFile writes is lost or reformatted on the way back in.
  EXPECT_EQ(Json(next.GetFile(), true), saved);
}
