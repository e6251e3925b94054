/*
 * Builds, once, a JSON Schema text for the settings read form from a fixed table of records.
 * Records() lists each record with its members as a key and a compact type code, and the channel
 * record takes its members from the channel field table, typed by JsonType. Build() walks the
 * records in order and writes each as a closed object definition under "$defs". For each member,
 * WriteType expands the type code recursively into schema nodes. SettingsSchema() keeps the text
 * in a function-local static, so the build runs only on the first call.
 */
#include "web/SettingsSchema.hpp"

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "helpers/Json.hpp"
#include "types/ChannelFields.hpp"

namespace web {

namespace {

// A member's JSON type: "string", "integer", "number", "boolean", a record
// ("#Name"), a list ("[]" + element type), a map keyed by decimal digits
// ("{}" + value type); a leading "?" adds null (a member written as null when
// it has no value).
struct Member {
  // The member's name as it appears in the JSON form.
  std::string_view key;
  // A type code in the grammar above. Prefixes nest, so "?[]integer" means null or a list of
  // integers.
  std::string_view type;
};

// One "$defs" entry. `name` is both the definition's key and the target of "#Name" codes, so each
// "#Name" used must match a record name here or its "$ref" resolves to nothing.
struct Record {
  std::string_view name;
  std::vector<Member> members;
};

// The JSON type of a member of the C++ type T.
template <class T>
constexpr std::string_view JsonType() {
  // Must come before the is_integral_v test, because bool is an integral type and flags would
  // otherwise come out as "integer".
  if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_integral_v<T>) {
    return "integer";
  } else {
    // Any other member type stops the build here at compile time.
    static_assert(std::is_floating_point_v<T>, "a channel member is a flag, a text or a number");
    return "number";
  }
}

// A channel's members are the rows of its field table, in their order.
std::vector<Member> ChannelMembers() {
  // Each row of QUILLON_CHANNEL_JSON expands through the local macro into one {key,
  // JsonType<type>()} initializer, and extra row arguments are dropped by "...". Adding a row to
  // the table therefore adds the member here, in table order.
  return {
#define QUILLON_FIELD_MEMBER(member, key, type, ...) {key, JsonType<type>()},
      QUILLON_CHANNEL_JSON(QUILLON_FIELD_MEMBER)
#undef QUILLON_FIELD_MEMBER
  };
}

// The read form and every record it holds, in the order of their declarations.
const std::vector<Record>& Records() {
  // Built on the first call and shared afterwards. The views refer to string literals, so they
  // stay valid for the program's life.
  static const std::vector<Record> records = {
      {"Settings",
       {{"backend", "#Backend"},
        {"autocool", "#AutoCool"},
        {"channels", "{}#ChannelUnit"},
        {"frontend", "#Frontend"},
        {"mcus", "{}#MicroControllerUnit"},
        {"plotting", "#PlotSettings"},
        {"temperature", "#TemperatureLast"}}},
      {"Backend",
       {{"commitId", "string"},
        {"version", "string"},
        {"mac", "string"},
        {"ivIntTime", "integer"},
        {"intTime", "integer"},
        {"isRunning", "boolean"},
        {"isRecording", "boolean"},
        {"channelDebugId", "string"},
        {"timezone", "string"},
        {"shutdown", "boolean"},
        {"serialNumber", "string"},
        {"time", "integer"}}},
      {"AutoCool",
       {{"temperatureOverride", "boolean"},
        {"temperatureOverrideTimeHours", "number"},
        {"baseTemperature", "number"},
        {"backingPumpDelayMinutes", "number"},
        {"turboDelayMinutes", "number"},
        {"delayBallastValveMinutes", "number"},
        {"timeToReachVacuumMinutes", "number"},
        {"targetPumpRps", "number"},
        {"pressureOverride", "boolean"},
        {"pressureOverrideTimeMinutes", "number"},
        {"targetPressure", "number"},
        {"compressorType", "string"},
        {"mainType", "string"},
        {"compressorIp", "string"},
        {"mainIp", "string"}}},
      {"ChannelUnit", ChannelMembers()},
      {"Frontend",
       {{"ivConfig", "#IvConfig"},
        {"ivDownloadSettings", "#IvDownloadSettings"},
        {"homepageTableColumns", "#HomepageTableColumns"},
        {"recordDownloadSettings", "#RecordDownloadSettings"},
        {"autoCooldownEnabled", "boolean"},
        {"mainPlotMode", "integer"},
        {"defaultModeSettings", "#DefaultModeSettings"},
        {"hiddenColumns", "[]string"},
        {"homepageSelection", "?[]integer"},
        {"homePageDividerPos", "number"}}},
      {"IvConfig", {{"start", "number"}, {"stop", "number"}, {"step", "number"}}},
      {"IvDownloadSettings",
       {{"filename", "string"},
        {"extraDetails", "string"},
        {"dataType", "string"},
        {"autoDownload", "boolean"},
        {"timestampInFilename", "boolean"}}},
      {"HomepageTableColumns",
       {{"status", "boolean"}, {"counts", "boolean"}, {"biasI", "boolean"}, {"triggerV", "boolean"}}},
      {"RecordDownloadSettings", {{"dataType", "string"}}},
      {"DefaultModeSettings", {{"waterfall", "boolean"}, {"lineplot", "boolean"}}},
      {"MicroControllerUnit",
       {{"mcuId", "integer"},
        {"mcuStatus", "integer"},
        {"error", "integer"},
        {"plllock", "boolean"},
        {"major", "integer"},
        {"minor", "integer"}}},
      {"PlotSettings",
       {{"high_performance_mode", "boolean"},
        {"normalized", "boolean"},
        {"legend_enabled", "boolean"},
        {"HomeCountsLine", "#PlotConfiguration"},
        {"HomeCountsBar", "#PlotConfiguration"},
        {"IVCounts", "#PlotConfiguration"},
        {"IVVoltage", "#PlotConfiguration"},
        {"HomeWaterfall", "#ColorMapSettings"},
        {"CameraPlot", "#CameraPlotSettings"},
        {"temperaturePlotSettings", "#TemperaturePlotSettings"}}},
      {"PlotConfiguration",
       {{"ylog", "boolean"},
        {"yscales_auto", "boolean"},
        {"yscales_min", "number"},
        {"yscales_max", "number"},
        {"x_grid", "boolean"},
        {"y_grid", "boolean"},
        {"time_window", "number"}}},
      {"ColorMapSettings", {{"ymax", "number"}, {"colormapStyle", "string"}}},
      {"CameraPlotSettings",
       {{"aspectRatio", "number"},
        {"custom", "boolean"},
        {"cols", "integer"},
        {"rows", "integer"},
        {"map", "?{}integer"}}},
      {"TemperaturePlotSettings",
       {{"yscales_auto_voltage", "boolean"},
        {"yscales_min_voltage", "number"},
        {"yscales_max_voltage", "number"},
        {"yscales_auto_temp", "boolean"},
        {"yscales_min_temp", "number"},
        {"yscales_max_temp", "number"},
        {"time_window", "string"}}},
      {"TemperatureLast",
       {{"secondSensor", "boolean"}, {"time", "number"}, {"1", "#SensorDataLast"}, {"2", "#SensorDataLast"}}},
      {"SensorDataLast", {{"voltage", "number"}, {"temperature", "number"}}},
  };
  return records;
}

void WriteType(helpers::json::Writer& w, std::string_view type) {
  // "?" wraps the rest as {"anyOf":[<rest>,{"type":"null"}]}. For example, "?{}integer" becomes
  // anyOf of a digit-keyed map of integers, or null.
  if (type.starts_with("?")) {
    w.BeginObject();
    w.Key("anyOf");
    w.BeginArray();
    WriteType(w, type.substr(1));
    w.BeginObject();
    w.Member("type", "null");
    w.EndObject();
    w.EndArray();
    w.EndObject();
    return;
  }
  w.BeginObject();
  if (type.starts_with("#")) {
    // For example, "#IvConfig" becomes {"$ref":"#/$defs/IvConfig"}.
    w.Member("$ref", "#/$defs/" + std::string(type.substr(1)));
  } else if (type.starts_with("[]")) {
    // For example, "[]string" becomes {"type":"array","items":{"type":"string"}}. The recursion
    // also handles nested prefixes.
    w.Member("type", "array");
    w.Key("items");
    WriteType(w, type.substr(2));
  } else if (type.starts_with("{}")) {
    w.Member("type", "object");
    w.Key("patternProperties");
    w.BeginObject();
    w.Key("^[0-9]+$");
    WriteType(w, type.substr(2));
    w.EndObject();
    w.Member("additionalProperties", false);
  } else {
    // Any other code is written out unchanged as the type name.
    w.Member("type", type);
  }
  w.EndObject();
}

std::string Build() {
  helpers::json::Writer w;
  w.BeginObject();
  w.Member("$schema", "https://json-schema.org/draft/2020-12/schema");
  // The root refers to the Settings definition, so a whole document is checked as a Settings
  // record.
  w.Member("$ref", "#/$defs/Settings");
  w.Key("$defs");
  w.BeginObject();
  for (const Record& r : Records()) {
    w.Key(r.name);
    w.BeginObject();
    w.Member("type", "object");
    w.Key("properties");
    w.BeginObject();
    for (const Member& m : r.members) {
      w.Key(m.key);
      WriteType(w, m.type);
    }
    w.EndObject();
    // Unlisted members are rejected. Listed members are not required, because no "required" list
    // is written.
    w.Member("additionalProperties", false);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  auto out = w.Finish();
  // If the writer fails, the result is "{}", a schema that accepts any document.
  return out ? *out : std::string("{}");
}

}  // namespace

const std::string& SettingsSchema() {
  // Static initialization runs Build once, even when the first calls are concurrent.
  static const std::string schema = Build();
  return schema;
}

}  // namespace web
