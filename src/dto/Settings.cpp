/*
 * Reads and writes the three whole-settings forms and builds their rule tables. The settings
 * document and the write form can both be decoded, while the read form Settings is only written.
 * Settings can replace four members with JSON text that was already encoded. Both rule functions
 * share one template, so the checks stay the same for the document and for a request.
 */
#include "dto/Settings.hpp"

namespace dto {

namespace {

// The rules shared by both forms that carry them: the three sections with
// declared rules, each only when present.
template <class Form>
std::vector<FieldCheck> SectionRules(const Form& v) {
  std::vector<FieldCheck> table;
  // Autocool, channels, temperature and mcus add no entries. An absent backend, frontend or
  // plotting member adds none either.
  if (v.Backend) AppendNested(table, true, "backend", BackendRules(*v.Backend));
  if (v.Frontend) AppendNested(table, true, "frontend", FrontendRules(*v.Frontend));
  if (v.Plotting) AppendNested(table, true, "plotting", PlotSettingsRules(*v.Plotting));
  return table;
}

}  // namespace

helpers::Error Decode(const helpers::json::Value& v, SettingsFile& out) {
  helpers::json::ObjectReader r(v, "dto.SettingsFile");
  r.Get("backend", out.Backend)
      .Get("autocool", out.AutoCool)
      .Get("channels", out.Channels)
      .Get("frontend", out.Frontend)
      .Get("plotting", out.Plotting)
      .Get("temperature", out.Temperature);
  return r.Err();
}

helpers::Error Decode(const helpers::json::Value& v, SettingsPost& out) {
  helpers::json::ObjectReader r(v, "dto.SettingsPost");
  // Unlike SettingsFile, this form also reads "mcus", which sits between "frontend" and
  // "plotting".
  r.Get("backend", out.Backend)
      .Get("autocool", out.AutoCool)
      .Get("channels", out.Channels)
      .Get("frontend", out.Frontend)
      .Get("mcus", out.Mcus)
      .Get("plotting", out.Plotting)
      .Get("temperature", out.Temperature);
  return r.Err();
}

void WriteValue(helpers::json::Writer& w, const SettingsFile& v) {
  w.BeginObject();
  w.Member("backend", v.Backend);
  w.Member("autocool", v.AutoCool);
  w.Member("channels", v.Channels);
  w.Member("frontend", v.Frontend);
  w.Member("plotting", v.Plotting);
  w.Member("temperature", v.Temperature);
  w.EndObject();
}

void WriteValue(helpers::json::Writer& w, const Settings& v) {
  // When the cached text is set, it is written verbatim through Encoded and the record beside it
  // is ignored. Otherwise the record is serialized as usual.
  const auto member = [&w](std::string_view key, const std::shared_ptr<const std::string>& json, const auto& record) {
    if (json) {
      w.Key(key);
      w.Encoded(*json);
    } else {
      w.Member(key, record);
    }
  };
  w.BeginObject();
  // Backend, mcus and temperature have no cached text and are always serialized from their
  // records.
  w.Member("backend", v.Backend);
  member("autocool", v.AutoCoolJSON, v.AutoCool);
  member("channels", v.ChannelsJSON, v.Channels);
  member("frontend", v.FrontendJSON, v.Frontend);
  w.Member("mcus", v.Mcus);
  member("plotting", v.PlottingJSON, v.Plotting);
  w.Member("temperature", v.Temperature);
  w.EndObject();
}

void WriteValue(helpers::json::Writer& w, const SettingsPost& v) {
  w.BeginObject();
  w.Member("backend", v.Backend);
  w.Member("autocool", v.AutoCool);
  w.Member("channels", v.Channels);
  w.Member("frontend", v.Frontend);
  w.Member("mcus", v.Mcus);
  w.Member("plotting", v.Plotting);
  w.Member("temperature", v.Temperature);
  w.EndObject();
}

// SettingsFile and SettingsPost share the member names Backend, Frontend and Plotting, so one
// template covers both.
std::vector<FieldCheck> SettingsFileRules(const SettingsFile& v) { return SectionRules(v); }
std::vector<FieldCheck> SettingsPostRules(const SettingsPost& v) { return SectionRules(v); }

}  // namespace dto
