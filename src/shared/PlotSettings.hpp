#pragma once

// The plotting section: axes of the four line and bar plots, the colour map
// of the home waterfall plot, the temperature plot, three display flags and
// the camera plot, which lays the channels out on a grid of tiles.
//
// The server decides three things itself: colour maps are named from a fixed
// table; the camera grid is computed from the channel count when the
// settings load; a grid that a client sets may not have more rows or columns
// than there are channels.
//
// Lock order: the section's lock before a sub-record's lock. The camera
// record's own operations (LoadMap, SetChannelNumber, GetConfig) take only
// its lock.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "dto/PlotSettings.hpp"
#include "helpers/Error.hpp"

namespace shared {

// The colour maps the interface knows, by index. Fixed for the life of the program.
inline constexpr std::array<std::string_view, 4> colormapNames{"Heat", "Grey", "Cold", "Cool&Warm"};

// One line or bar plot. Stored as given: no check that min lies below max.
class PlotConfiguration {
 public:
  explicit PlotConfiguration(bool yGrid) : yGrid_(yGrid) {}

  dto::PlotConfiguration GetConfig() const;
  void ParseConfig(const dto::PlotConfiguration& in);

 private:
  mutable std::shared_mutex mu_;
  bool yLog_ = false;
  bool yscalesAuto_ = true;
  double yscalesMin_ = 0;
  double yscalesMax_ = 0;
  bool xGrid_ = false;
  bool yGrid_;
  double timeWindow_ = 0;
};

// The home waterfall's colour scale; the style is kept as an index into colormapNames.
class ColorMapSettings {
 public:
  dto::ColorMapSettings GetConfig() const;
  // "ymax" copied; "colormapStyle" must be one of colormapNames exactly
  // (letter case counts), else "Invalid Colormap Option" with "ymax" applied.
  helpers::Error ParseConfig(const dto::ColorMapSettings& in);

 private:
  mutable std::shared_mutex mu_;
  double yMax_ = 1000000000;
  std::uint8_t colormapStyle_ = 0;
};

class CameraPlotSettings {
 public:
  dto::CameraPlotSettings GetConfig() const;
  // Applies "aspectRatio", "custom", "rows", "cols", "map" in this order.
  // Rows and columns are each bounded by the channel count; the first
  // failure is returned, the members before it stay applied.
  helpers::Error ParseConfig(const dto::CameraPlotSettings& in);

  // Stores the channel count and recomputes the grid from it and the aspect
  // ratio (a ratio that is not positive becomes 1). The computed grid
  // replaces the stored one whatever "custom" says.
  void SetChannelNumber(std::uint32_t n);

  // Replaces the camera map with the map in `raw` (a JSON object from tile
  // number to channel rank; JSON null means no map). On a decoding failure
  // the stored map stays.
  helpers::Error LoadMap(std::string_view raw);

 private:
  mutable std::shared_mutex mu_;
  std::uint32_t channelNumber_ = 0;  // never written to JSON
  double aspectRatio_ = 1.0;
  bool custom_ = false;  // stored and reported only
  std::uint32_t customCols_ = 1;
  std::uint32_t customRows_ = 1;
  // Replaced as a whole, never changed in place. nullopt: no map at all.
  std::optional<dto::CameraMap> customMap_ = dto::CameraMap{};
};

class TemperaturePlotSettings {
 public:
  dto::TemperaturePlotSettings GetConfig() const;
  // Copied member by member; "time_window" is checked by the field rule before.
  void ParseConfig(const dto::TemperaturePlotSettings& in);

 private:
  mutable std::shared_mutex mu_;
  bool yscalesAutoVoltage_ = true;
  double yscalesMinVoltage_ = 0;
  double yscalesMaxVoltage_ = 10;  // volts
  bool yscalesAutoTemp_ = true;
  double yscalesMinTemp_ = 0;
  double yscalesMaxTemp_ = 320;  // kelvin
  std::string timeWindow_ = "3days";
};

class PlotSettings {
 public:
  PlotSettings() = default;
  PlotSettings(const PlotSettings&) = delete;
  PlotSettings& operator=(const PlotSettings&) = delete;

  // The sub-records guard themselves; the camera-map upload and download and
  // the settings load use CameraPlot directly.
  PlotConfiguration HomeCounts{true};
  PlotConfiguration HomeBar{true};
  PlotConfiguration IVCounts{false};
  PlotConfiguration IVVoltage{false};
  ColorMapSettings HomeWaterfall;
  CameraPlotSettings CameraPlot;
  TemperaturePlotSettings TemperaturePlot;

  // The full form (document, API and "getPlotSettings"): every member present.
  dto::PlotSettings GetConfig() const;
  // An API change: returns the first failure; members before it stay applied.
  helpers::Error ParseRequest(const dto::PlotSettings& in);
  // The document's member: a failing member is logged at error level and the
  // next one is applied.
  void ParseFile(const dto::PlotSettings& in);

 private:
  helpers::Error apply(const dto::PlotSettings& in, bool stopAtFailure);  // under mu_

  mutable std::shared_mutex mu_;  // guards the three flags; held while sub-records are read or applied
  bool highPerformanceMode_ = false;
  bool normalized_ = true;
  bool legendEnabled_ = false;
};

std::shared_ptr<PlotSettings> NewPlotSettings();

}  // namespace shared
