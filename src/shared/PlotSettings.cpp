/*
 * Implements the plotting section. Each sub-record guards its fields with its own shared mutex,
 * reads them out as a dto in GetConfig, and applies only the members present in an incoming dto.
 * Every change moves SectionChanges under the changed record's lock, so kept encodings of the
 * section are rebuilt on the next read. PlotSettings holds its own lock around the sub-records and
 * applies them in a fixed order through apply. That order either stops at the first failing
 * member, for API requests, or logs each failure and continues, for the settings document. The
 * camera record also derives its grid from the channel count.
 */
#include "shared/PlotSettings.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "helpers/Log.hpp"
#include "helpers/Numeric.hpp"
#include "shared/KeptJSON.hpp"

namespace shared {

// ---------------------------------------------------------------- line and bar plots

dto::PlotConfiguration PlotConfiguration::GetConfig() const {
  std::shared_lock lock(mu_);
  return dto::PlotConfiguration{yLog_, yscalesAuto_, yscalesMin_, yscalesMax_, xGrid_, yGrid_, timeWindow_};
}

void PlotConfiguration::ParseConfig(const dto::PlotConfiguration& in) {
  std::unique_lock lock(mu_);
  // The count moves before any member is written, and even when the request carries no members at
  // all.
  SectionChanges().Count();
  // An absent member keeps its current value; a present one is copied without range checks.
  if (in.YLog) yLog_ = *in.YLog;
  if (in.YscalesAuto) yscalesAuto_ = *in.YscalesAuto;
  if (in.YscalesMin) yscalesMin_ = *in.YscalesMin;
  if (in.YscalesMax) yscalesMax_ = *in.YscalesMax;
  if (in.XGrid) xGrid_ = *in.XGrid;
  if (in.YGrid) yGrid_ = *in.YGrid;
  if (in.TimeWindow) timeWindow_ = *in.TimeWindow;
}

// ---------------------------------------------------------------- colour map

dto::ColorMapSettings ColorMapSettings::GetConfig() const {
  std::shared_lock lock(mu_);
  // The index only ever comes from a table lookup, so it is in range.
  return dto::ColorMapSettings{yMax_, std::string(colormapNames.at(colormapStyle_))};
}

helpers::Error ColorMapSettings::ParseConfig(const dto::ColorMapSettings& in) {
  std::unique_lock lock(mu_);
  SectionChanges().Count();
  if (in.YMax) yMax_ = *in.YMax;
  if (in.ColormapStyle) {
    const auto it = std::find(colormapNames.begin(), colormapNames.end(), *in.ColormapStyle);
    if (it == colormapNames.end()) return helpers::Error("Invalid Colormap Option");
    // The stored value is the position in the table; for example "Cold" is stored as 2.
    colormapStyle_ = static_cast<std::uint8_t>(it - colormapNames.begin());
  }
  return {};
}

// ---------------------------------------------------------------- camera

dto::CameraPlotSettings CameraPlotSettings::GetConfig() const {
  std::shared_lock lock(mu_);
  dto::CameraPlotSettings out;
  out.AspectRatio = aspectRatio_;
  out.Custom = custom_;
  out.Cols = customCols_;
  out.Rows = customRows_;
  // The outer optional is always filled, so the member is always present; a stored nullopt comes
  // out as an explicit null inside it.
  out.Map.emplace(customMap_);
  return out;
}

helpers::Error CameraPlotSettings::ParseConfig(const dto::CameraPlotSettings& in) {
  std::unique_lock lock(mu_);
  SectionChanges().Count();
  // The ratio is stored as given; it only takes effect at the next grid computation.
  if (in.AspectRatio) aspectRatio_ = *in.AspectRatio;
  if (in.Custom) custom_ = *in.Custom;
  if (in.Rows) {
    // Each bound is checked before its own member is stored; while channelNumber_ is still 0, any
    // positive row count fails.
    if (*in.Rows > channelNumber_) {
      return helpers::Error("Rows value cant be larger than " + std::to_string(channelNumber_));
    }
    customRows_ = *in.Rows;
  }
  if (in.Cols) {
    if (*in.Cols > channelNumber_) {
      return helpers::Error("Cols value cant be larger than " + std::to_string(channelNumber_));
    }
    customCols_ = *in.Cols;
  }
  // A present but null map is ignored here, so this path cannot clear the map; LoadMap with JSON
  // null does that.
  if (in.Map && *in.Map) customMap_ = **in.Map;
  return {};
}

void CameraPlotSettings::SetChannelNumber(std::uint32_t n) {
  std::unique_lock lock(mu_);
  SectionChanges().Count();
  channelNumber_ = n;
  // "Not greater than 0" also catches NaN.
  if (!(aspectRatio_ > 0)) aspectRatio_ = 1.0;
  // Worked example: n = 10 and ratio 1 give s ≈ 3.162, cols = 4 and rows = 3; 10 ≤ 12, so the grid
  // stays 4 × 3.
  const double s = std::sqrt(static_cast<double>(n) * aspectRatio_);
  // A huge ratio gives huge or infinite intermediates: convert with the
  // guarded, clamping conversion instead of a plain cast.
  const auto cols = helpers::FloatToIntClamped<std::uint32_t>(std::ceil(s));
  auto rows = helpers::FloatToIntClamped<std::uint32_t>(std::floor(s / aspectRatio_));
  if (n > cols * rows) rows = rows + 1;  // unsigned 32-bit product, as the grid is stored
  // With n = 0, s is 0 and the grid would be 0 × 0; both sides are raised to 1 here.
  customCols_ = std::max<std::uint32_t>(1, cols);
  customRows_ = std::max<std::uint32_t>(1, rows);
}

helpers::Error CameraPlotSettings::LoadMap(std::string_view raw) {
  // Parsing and decoding happen before the lock is taken, so a bad upload fails without moving the
  // change count.
  auto parsed = helpers::json::Parse(raw);
  if (!parsed) return parsed.Err();
  std::optional<dto::CameraMap> fresh;
  // JSON null leaves fresh empty, which stores nullopt, meaning no map at all.
  if (!parsed->IsNull()) {
    dto::CameraMap m;
    if (helpers::Error e = helpers::json::Decode(*parsed, m)) return e;
    fresh = std::move(m);
  }
  std::unique_lock lock(mu_);
  SectionChanges().Count();
  customMap_ = std::move(fresh);
  return {};
}

// ---------------------------------------------------------------- temperature plot

dto::TemperaturePlotSettings TemperaturePlotSettings::GetConfig() const {
  std::shared_lock lock(mu_);
  return dto::TemperaturePlotSettings{yscalesAutoVoltage_, yscalesMinVoltage_, yscalesMaxVoltage_, yscalesAutoTemp_,
                                      yscalesMinTemp_,     yscalesMaxTemp_,    timeWindow_};
}

void TemperaturePlotSettings::ParseConfig(const dto::TemperaturePlotSettings& in) {
  std::unique_lock lock(mu_);
  SectionChanges().Count();
  if (in.YscalesAutoVoltage) yscalesAutoVoltage_ = *in.YscalesAutoVoltage;
  if (in.YscalesMinVoltage) yscalesMinVoltage_ = *in.YscalesMinVoltage;
  if (in.YscalesMaxVoltage) yscalesMaxVoltage_ = *in.YscalesMaxVoltage;
  if (in.YscalesAutoTemp) yscalesAutoTemp_ = *in.YscalesAutoTemp;
  if (in.YscalesMinTemp) yscalesMinTemp_ = *in.YscalesMinTemp;
  if (in.YscalesMaxTemp) yscalesMaxTemp_ = *in.YscalesMaxTemp;
  if (in.TimeWindow) timeWindow_ = *in.TimeWindow;
}

// ---------------------------------------------------------------- section

dto::PlotSettings PlotSettings::GetConfig() const {
  std::shared_lock lock(mu_);
  dto::PlotSettings out;
  out.HighPerformanceMode = highPerformanceMode_;
  out.Normalized = normalized_;
  out.LegendEnabled = legendEnabled_;
  out.HomeCountsLine = HomeCounts.GetConfig();
  out.HomeCountsBar = HomeBar.GetConfig();
  out.IVCounts = IVCounts.GetConfig();
  out.IVVoltage = IVVoltage.GetConfig();
  out.HomeWaterfall = HomeWaterfall.GetConfig();
  out.CameraPlot = CameraPlot.GetConfig();
  out.TemperaturePlotSettings = TemperaturePlot.GetConfig();
  return out;
}

// The three flags are written directly under the caller's mu_; each sub-record is applied under
// its own lock, in the order shown.
helpers::Error PlotSettings::apply(const dto::PlotSettings& in, bool stopAtFailure) {
  // Through the API the first failure ends the change; in the document each
  // failure is logged and the remaining members are still applied.
  auto failed = [stopAtFailure](const helpers::Error& e) {
    // Returning true tells the caller to stop and return this error at once.
    if (stopAtFailure) return true;
    helpers::LogError(e.Text());
    return false;
  };
  if (in.HighPerformanceMode) highPerformanceMode_ = *in.HighPerformanceMode;
  if (in.Normalized) normalized_ = *in.Normalized;
  if (in.LegendEnabled) legendEnabled_ = *in.LegendEnabled;
  // These four sub-records cannot fail; only the waterfall and the camera records can report
  // errors.
  if (in.HomeCountsLine) HomeCounts.ParseConfig(*in.HomeCountsLine);
  if (in.HomeCountsBar) HomeBar.ParseConfig(*in.HomeCountsBar);
  if (in.IVCounts) IVCounts.ParseConfig(*in.IVCounts);
  if (in.IVVoltage) IVVoltage.ParseConfig(*in.IVVoltage);
  if (in.HomeWaterfall) {
    if (helpers::Error e = HomeWaterfall.ParseConfig(*in.HomeWaterfall); e && failed(e)) return e;
  }
  if (in.CameraPlot) {
    if (helpers::Error e = CameraPlot.ParseConfig(*in.CameraPlot); e && failed(e)) return e;
  }
  if (in.TemperaturePlotSettings) TemperaturePlot.ParseConfig(*in.TemperaturePlotSettings);
  return {};
}

helpers::Error PlotSettings::ParseRequest(const dto::PlotSettings& in) {
  std::unique_lock lock(mu_);
  SectionChanges().Count();
  // Holding mu_ exclusively for the whole apply keeps GetConfig, which takes it shared, from
  // reading a half-applied request.
  return apply(in, true);
}

void PlotSettings::ParseFile(const dto::PlotSettings& in) {
  std::unique_lock lock(mu_);
  SectionChanges().Count();
  (void)apply(in, false);  // without stopping, failures are logged member by member and none is returned
}

// Handed out on the heap because the section can be neither copied nor moved.
std::shared_ptr<PlotSettings> NewPlotSettings() { return std::make_shared<PlotSettings>(); }

}  // namespace shared
