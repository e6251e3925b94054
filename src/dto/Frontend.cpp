/*
 * Reads and writes the user-interface settings record and its five sub-records as JSON, and lists
 * its one field rule. Each Decode wraps the value in an ObjectReader tagged with the type's name,
 * chains one Get per member and returns the reader's error. Each WriteValue writes the members in
 * the same key order that Decode reads them. The Frontend overloads call the sub-record overloads
 * for its nested members. FrontendRules supplies this section's part of the validation table that
 * Settings.cpp builds.
 */
#include "dto/Frontend.hpp"

namespace dto {

helpers::Error Decode(const helpers::json::Value& v, IvConfig& out) {
  helpers::json::ObjectReader r(v, "dto.IvConfig");
  r.Get("start", out.Start).Get("stop", out.Stop).Get("step", out.Step);
  return r.Err();
}

helpers::Error Decode(const helpers::json::Value& v, IvDownloadSettings& out) {
  helpers::json::ObjectReader r(v, "dto.IvDownloadSettings");
  r.Get("filename", out.Filename)
      .Get("extraDetails", out.ExtraDetails)
      .Get("dataType", out.DataType)
      .Get("autoDownload", out.AutoDownload)
      .Get("timestampInFilename", out.TimestampInFilename);
  return r.Err();
}

helpers::Error Decode(const helpers::json::Value& v, HomepageTableColumns& out) {
  helpers::json::ObjectReader r(v, "dto.HomepageTableColumns");
  r.Get("status", out.Status).Get("counts", out.Counts).Get("biasI", out.BiasI).Get("triggerV", out.TriggerV);
  return r.Err();
}

helpers::Error Decode(const helpers::json::Value& v, RecordDownloadSettings& out) {
  helpers::json::ObjectReader r(v, "dto.RecordDownloadSettings");
  r.Get("dataType", out.DataType);
  return r.Err();
}

helpers::Error Decode(const helpers::json::Value& v, DefaultModeSettings& out) {
  helpers::json::ObjectReader r(v, "dto.DefaultModeSettings");
  r.Get("waterfall", out.Waterfall).Get("lineplot", out.Lineplot);
  return r.Err();
}

helpers::Error Decode(const helpers::json::Value& v, Frontend& out) {
  helpers::json::ObjectReader r(v, "dto.Frontend");
  // "homepageSelection" is a two-level optional, so the list is first read into a plain optional.
  // The outer level is set only when the reader filled a list; otherwise the field keeps whatever
  // value it had before.
  std::optional<std::vector<std::int64_t>> selection;
  r.Get("ivConfig", out.IvConfig)
      .Get("ivDownloadSettings", out.IvDownloadSettings)
      .Get("homepageTableColumns", out.HomepageTableColumns)
      .Get("recordDownloadSettings", out.RecordDownloadSettings)
      .Get("autoCooldownEnabled", out.AutoCooldownEnabled)
      .Get("mainPlotMode", out.MainPlotMode)
      .Get("defaultModeSettings", out.DefaultModeSettings)
      .Get("hiddenColumns", out.HiddenColumns)
      .Get("homepageSelection", selection)
      .Get("homePageDividerPos", out.HomePageDividerPos);
  // Moving the filled optional in sets both levels at once. Decoding therefore never yields the
  // "given, but no selection" state; only code that builds the record can set that state.
  if (selection) out.HomepageSelection.emplace(std::move(selection));
  return r.Err();
}

void WriteValue(helpers::json::Writer& w, const IvConfig& v) {
  w.BeginObject();
  w.Member("start", v.Start);
  w.Member("stop", v.Stop);
  w.Member("step", v.Step);
  w.EndObject();
}

void WriteValue(helpers::json::Writer& w, const IvDownloadSettings& v) {
  w.BeginObject();
  w.Member("filename", v.Filename);
  w.Member("extraDetails", v.ExtraDetails);
  w.Member("dataType", v.DataType);
  w.Member("autoDownload", v.AutoDownload);
  w.Member("timestampInFilename", v.TimestampInFilename);
  w.EndObject();
}

void WriteValue(helpers::json::Writer& w, const HomepageTableColumns& v) {
  w.BeginObject();
  w.Member("status", v.Status);
  w.Member("counts", v.Counts);
  w.Member("biasI", v.BiasI);
  w.Member("triggerV", v.TriggerV);
  w.EndObject();
}

void WriteValue(helpers::json::Writer& w, const RecordDownloadSettings& v) {
  w.BeginObject();
  w.Member("dataType", v.DataType);
  w.EndObject();
}

void WriteValue(helpers::json::Writer& w, const DefaultModeSettings& v) {
  w.BeginObject();
  w.Member("waterfall", v.Waterfall);
  w.Member("lineplot", v.Lineplot);
  w.EndObject();
}

void WriteValue(helpers::json::Writer& w, const Frontend& v) {
  w.BeginObject();
  w.Member("ivConfig", v.IvConfig);
  w.Member("ivDownloadSettings", v.IvDownloadSettings);
  w.Member("homepageTableColumns", v.HomepageTableColumns);
  w.Member("recordDownloadSettings", v.RecordDownloadSettings);
  w.Member("autoCooldownEnabled", v.AutoCooldownEnabled);
  w.Member("mainPlotMode", v.MainPlotMode);
  w.Member("defaultModeSettings", v.DefaultModeSettings);
  w.Member("hiddenColumns", v.HiddenColumns);
  // Writing has three cases. With the outer level empty, the key is left out. With the outer level
  // set and the inner one empty, the output is "homepageSelection": null. With both set, the list
  // is written, e.g. [3, 7].
  if (v.HomepageSelection) {
    w.Key("homepageSelection");
    if (*v.HomepageSelection) {
      WriteValue(w, **v.HomepageSelection);
    } else {
      w.Null();
    }
  }
  w.Member("homePageDividerPos", v.HomePageDividerPos);
  w.EndObject();
}

std::vector<FieldCheck> FrontendRules(const Frontend& v) {
  // "omitempty" lets an absent value pass. With gte=0 and lte=1, a divider position of 0.5 passes
  // and 1.2 fails.
  return {{"homePageDividerPos", FieldOf(v.HomePageDividerPos), "omitempty,gte=0,lte=1"}};
}

}  // namespace dto
