/*
 * Holds the browser-interface preferences and converts them to and from their API and
 * settings-document records. Each sub-record copies out or applies its own fields under its own
 * lock. getForm and parse take the section lock first and then call into each sub-record, so the
 * section lock is always taken before a sub-record's lock. One flag, withMemoryOnly, chooses
 * between the API form and the document form in both directions.
 */
#include "shared/Frontend.hpp"
#include "shared/KeptJSON.hpp"

#include <mutex>

namespace shared {

namespace {

// Download formats the server offers; anything else falls back to JSON.
std::string NormalizeDataType(const std::string& t) { return (t == "hdf5" || t == "json") ? t : std::string("json"); }

constexpr std::uint8_t kMaxPlotMode = 2;  // 0 default, 1 legacy, 2 camera

}  // namespace

dto::IvConfig ivConfig::GetConfig() const {
  std::shared_lock lock(mu_);
  return dto::IvConfig{start_, stop_, step_};
}

void ivConfig::ParseConfig(const dto::IvConfig& in) {
  std::unique_lock lock(mu_);
  // The count moves inside the writer lock and before any member changes, so it moves even when
  // the record carries no member at all.
  SectionChanges().Count();
  if (in.Start) start_ = *in.Start;
  if (in.Stop) stop_ = *in.Stop;
  if (in.Step) step_ = *in.Step;
}

dto::IvDownloadSettings ivDownloadSettings::GetConfig() const {
  std::shared_lock lock(mu_);
  return dto::IvDownloadSettings{filename_, extraDetails_, dataType_, autoDownload_, timestampInFilename_};
}

void ivDownloadSettings::ParseConfig(const dto::IvDownloadSettings& in) {
  std::unique_lock lock(mu_);
  SectionChanges().Count();
  if (in.Filename) filename_ = *in.Filename;
  if (in.ExtraDetails) extraDetails_ = *in.ExtraDetails;
  if (in.DataType) dataType_ = NormalizeDataType(*in.DataType);
  if (in.AutoDownload) autoDownload_ = *in.AutoDownload;
  if (in.TimestampInFilename) timestampInFilename_ = *in.TimestampInFilename;
}

dto::RecordDownloadSettings recordDownloadSettings::GetConfig() const {
  std::shared_lock lock(mu_);
  return dto::RecordDownloadSettings{dataType_};
}

void recordDownloadSettings::ParseConfig(const dto::RecordDownloadSettings& in) {
  std::unique_lock lock(mu_);
  SectionChanges().Count();
  if (in.DataType) dataType_ = NormalizeDataType(*in.DataType);
}

dto::HomepageTableColumns homepageTableColumns::GetConfig() const {
  std::shared_lock lock(mu_);
  return dto::HomepageTableColumns{status_, counts_, biasI_, triggerV_};
}

void homepageTableColumns::ParseConfig(const dto::HomepageTableColumns& in) {
  std::unique_lock lock(mu_);
  SectionChanges().Count();
  if (in.Status) status_ = *in.Status;
  if (in.Counts) counts_ = *in.Counts;
  if (in.BiasI) biasI_ = *in.BiasI;
  if (in.TriggerV) triggerV_ = *in.TriggerV;
}

dto::DefaultModeSettings DefaultModeSettings::GetConfig() const {
  std::shared_lock lock(mu_);
  return dto::DefaultModeSettings{waterfall_, lineplot_};
}

void DefaultModeSettings::ParseConfig(const dto::DefaultModeSettings& in) {
  std::unique_lock lock(mu_);
  SectionChanges().Count();
  if (in.Waterfall) waterfall_ = *in.Waterfall;
  if (in.Lineplot) lineplot_ = *in.Lineplot;
}

// The section's shared lock is held while each GetConfig takes its sub-record's lock, which keeps
// the header's lock order.
dto::Frontend Frontend::getForm(bool withMemoryOnly) const {
  std::shared_lock lock(mu_);
  dto::Frontend out;
  out.IvConfig = IvConfig.GetConfig();
  out.IvDownloadSettings = IvDownloadSettings.GetConfig();
  out.HomepageTableColumns = HomepageTableColumns.GetConfig();
  out.RecordDownloadSettings = RecordDownloadSettings.GetConfig();
  out.AutoCooldownEnabled = autoCooldownEnabled_;
  out.MainPlotMode = mainPlotMode_;
  out.DefaultModeSettings = DefaultModeSettings.GetConfig();
  out.HiddenColumns = hiddenColumns_;
  if (withMemoryOnly) {
    // Emplacing the stored optional makes the member present even when no selection was ever set,
    // so the API form carries it as null. The document form leaves it absent.
    out.HomepageSelection.emplace(homepageSelection_);
    out.HomePageDividerPos = homePageDividerPos_;
  }
  return out;
}

dto::Frontend Frontend::GetRequest() const { return getForm(true); }

dto::Frontend Frontend::GetFile() const { return getForm(false); }

void Frontend::parse(const dto::Frontend& in, bool withMemoryOnly) {
  std::unique_lock lock(mu_);
  // There is one count for the whole record, taken before any member is applied; each sub-record
  // applied below adds its own.
  SectionChanges().Count();
  if (in.IvConfig) IvConfig.ParseConfig(*in.IvConfig);
  if (in.IvDownloadSettings) IvDownloadSettings.ParseConfig(*in.IvDownloadSettings);
  if (in.RecordDownloadSettings) RecordDownloadSettings.ParseConfig(*in.RecordDownloadSettings);
  if (in.HomepageTableColumns) HomepageTableColumns.ParseConfig(*in.HomepageTableColumns);
  if (in.AutoCooldownEnabled) autoCooldownEnabled_ = *in.AutoCooldownEnabled;
  // An out-of-range mode resets to 0 rather than keeping the old one: with 2 stored, a request of
  // 3 leaves 0.
  if (in.MainPlotMode) mainPlotMode_ = *in.MainPlotMode <= kMaxPlotMode ? *in.MainPlotMode : 0;
  if (in.DefaultModeSettings) DefaultModeSettings.ParseConfig(*in.DefaultModeSettings);
  if (in.HiddenColumns) hiddenColumns_ = *in.HiddenColumns;
  // The document form stops here, so loading a settings document never touches the selection or
  // the divider position.
  if (!withMemoryOnly) return;
  // A given selection replaces the stored one as a whole (a null one is "not given").
  if (in.HomepageSelection && *in.HomepageSelection) homepageSelection_ = **in.HomepageSelection;
  if (in.HomePageDividerPos) homePageDividerPos_ = *in.HomePageDividerPos;
}

void Frontend::ParseRequest(const dto::Frontend& in) { parse(in, true); }

void Frontend::ParseFile(const dto::Frontend& in) { parse(in, false); }

}  // namespace shared
