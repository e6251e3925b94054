#pragma once

// JSON shape of the plotting section ("plotting"), the same in the settings
// document and in the API. Key styles are mixed on purpose: they are the keys
// the user interface reads. Every member is optional: absent (or null) means
// "unchanged".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dto/Validate.hpp"
#include "helpers/Error.hpp"
#include "helpers/Json.hpp"

namespace dto {

// The camera map: tile number (from 1, row by row) -> channel rank.
using CameraMap = std::map<std::uint32_t, std::uint32_t>;

struct PlotConfiguration {
  std::optional<bool> YLog;          // "ylog"
  std::optional<bool> YscalesAuto;   // "yscales_auto"
  std::optional<double> YscalesMin;  // "yscales_min"
  std::optional<double> YscalesMax;  // "yscales_max"
  std::optional<bool> XGrid;         // "x_grid"
  std::optional<bool> YGrid;         // "y_grid"
  std::optional<double> TimeWindow;  // "time_window" (a number here)
};

struct ColorMapSettings {
  std::optional<double> YMax;                // "ymax"
  std::optional<std::string> ColormapStyle;  // "colormapStyle": the colour map's name
};

struct CameraPlotSettings {
  std::optional<double> AspectRatio;  // "aspectRatio"
  std::optional<bool> Custom;         // "custom"
  std::optional<std::uint32_t> Cols;  // "cols": required, at least 1
  std::optional<std::uint32_t> Rows;  // "rows": required, at least 1
  // "map": the outer level says whether the member is given, the inner one
  // whether a map exists (written as null when none). A null in the input
  // counts as "not given".
  std::optional<std::optional<CameraMap>> Map;
};

struct TemperaturePlotSettings {
  std::optional<bool> YscalesAutoVoltage;   // "yscales_auto_voltage"
  std::optional<double> YscalesMinVoltage;  // "yscales_min_voltage"
  std::optional<double> YscalesMaxVoltage;  // "yscales_max_voltage"
  std::optional<bool> YscalesAutoTemp;      // "yscales_auto_temp"
  std::optional<double> YscalesMinTemp;     // "yscales_min_temp"
  std::optional<double> YscalesMaxTemp;     // "yscales_max_temp"
  std::optional<std::string> TimeWindow;    // "time_window": "1h", "8h", "day", "3days" or "max"
};

struct PlotSettings {
  std::optional<bool> HighPerformanceMode;                              // "high_performance_mode"
  std::optional<bool> Normalized;                                       // "normalized"
  std::optional<bool> LegendEnabled;                                    // "legend_enabled"
  std::optional<PlotConfiguration> HomeCountsLine;                      // "HomeCountsLine"
  std::optional<PlotConfiguration> HomeCountsBar;                       // "HomeCountsBar"
  std::optional<PlotConfiguration> IVCounts;                            // "IVCounts"
  std::optional<PlotConfiguration> IVVoltage;                           // "IVVoltage"
  std::optional<ColorMapSettings> HomeWaterfall;                        // "HomeWaterfall"
  std::optional<CameraPlotSettings> CameraPlot;                         // "CameraPlot"
  std::optional<dto::TemperaturePlotSettings> TemperaturePlotSettings;  // "temperaturePlotSettings"
};

helpers::Error Decode(const helpers::json::Value& v, PlotConfiguration& out);
helpers::Error Decode(const helpers::json::Value& v, ColorMapSettings& out);
helpers::Error Decode(const helpers::json::Value& v, CameraPlotSettings& out);
helpers::Error Decode(const helpers::json::Value& v, TemperaturePlotSettings& out);
helpers::Error Decode(const helpers::json::Value& v, PlotSettings& out);

void WriteValue(helpers::json::Writer& w, const PlotConfiguration& v);
void WriteValue(helpers::json::Writer& w, const ColorMapSettings& v);
void WriteValue(helpers::json::Writer& w, const CameraPlotSettings& v);
void WriteValue(helpers::json::Writer& w, const TemperaturePlotSettings& v);
void WriteValue(helpers::json::Writer& w, const PlotSettings& v);

// The declared field rules: whenever "CameraPlot" is given, its "cols" and
// "rows" are required and at least 1; "temperaturePlotSettings.time_window",
// when given, is one of "1h", "8h", "day", "3days", "max".
std::vector<FieldCheck> PlotSettingsRules(const PlotSettings& v);

}  // namespace dto
