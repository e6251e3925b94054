#pragma once

// JSON shape of the user-interface section ("frontend") and its five
// sub-records. Every member is optional: absent (or null) means "unchanged".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dto/Validate.hpp"
#include "helpers/Error.hpp"
#include "helpers/Json.hpp"

namespace dto {

struct IvConfig {
  std::optional<float> Start;  // "start"
  std::optional<float> Stop;   // "stop"
  std::optional<float> Step;   // "step"
};

struct IvDownloadSettings {
  std::optional<std::string> Filename;      // "filename"
  std::optional<std::string> ExtraDetails;  // "extraDetails"
  std::optional<std::string> DataType;      // "dataType"
  std::optional<bool> AutoDownload;         // "autoDownload"
  std::optional<bool> TimestampInFilename;  // "timestampInFilename"
};

struct HomepageTableColumns {
  std::optional<bool> Status;    // "status"
  std::optional<bool> Counts;    // "counts"
  std::optional<bool> BiasI;     // "biasI"
  std::optional<bool> TriggerV;  // "triggerV"
};

struct RecordDownloadSettings {
  std::optional<std::string> DataType;  // "dataType"
};

struct DefaultModeSettings {
  std::optional<bool> Waterfall;  // "waterfall"
  std::optional<bool> Lineplot;   // "lineplot"
};

struct Frontend {
  std::optional<dto::IvConfig> IvConfig;                              // "ivConfig"
  std::optional<dto::IvDownloadSettings> IvDownloadSettings;          // "ivDownloadSettings"
  std::optional<dto::HomepageTableColumns> HomepageTableColumns;      // "homepageTableColumns"
  std::optional<dto::RecordDownloadSettings> RecordDownloadSettings;  // "recordDownloadSettings"
  std::optional<bool> AutoCooldownEnabled;                            // "autoCooldownEnabled"
  std::optional<std::uint8_t> MainPlotMode;                           // "mainPlotMode"
  std::optional<dto::DefaultModeSettings> DefaultModeSettings;        // "defaultModeSettings"
  std::optional<std::vector<std::string>> HiddenColumns;              // "hiddenColumns"
  // "homepageSelection": the outer level says whether the member is given;
  // the inner one whether a selection exists (written as null when none).
  // A null in the input counts as "not given".
  std::optional<std::optional<std::vector<std::int64_t>>> HomepageSelection;
  std::optional<double> HomePageDividerPos;  // "homePageDividerPos"; 0..1
};

helpers::Error Decode(const helpers::json::Value& v, IvConfig& out);
helpers::Error Decode(const helpers::json::Value& v, IvDownloadSettings& out);
helpers::Error Decode(const helpers::json::Value& v, HomepageTableColumns& out);
helpers::Error Decode(const helpers::json::Value& v, RecordDownloadSettings& out);
helpers::Error Decode(const helpers::json::Value& v, DefaultModeSettings& out);
helpers::Error Decode(const helpers::json::Value& v, Frontend& out);

void WriteValue(helpers::json::Writer& w, const IvConfig& v);
void WriteValue(helpers::json::Writer& w, const IvDownloadSettings& v);
void WriteValue(helpers::json::Writer& w, const HomepageTableColumns& v);
void WriteValue(helpers::json::Writer& w, const RecordDownloadSettings& v);
void WriteValue(helpers::json::Writer& w, const DefaultModeSettings& v);
void WriteValue(helpers::json::Writer& w, const Frontend& v);

// The declared field rule: "homePageDividerPos", when present, lies between 0 and 1.
std::vector<FieldCheck> FrontendRules(const Frontend& v);

}  // namespace dto
