#pragma once

// The user-interface section: preferences of the browser interface kept on
// the server so that every browser finds the same layout. Apart from two
// normalisations (download data types, plot mode) it stores what clients
// send and gives it back.
//
// Lock order: the section's lock before a sub-record's lock, never the
// other way round.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dto/Frontend.hpp"

namespace shared {

// Bias-current range of an IV sweep as the interface entered it.
class ivConfig {
 public:
  dto::IvConfig GetConfig() const;
  void ParseConfig(const dto::IvConfig& in);

 private:
  mutable std::shared_mutex mu_;
  float start_ = 0;
  float stop_ = 20;
  float step_ = 1;
};

// How IV results are downloaded; read directly by the IV downloads.
class ivDownloadSettings {
 public:
  dto::IvDownloadSettings GetConfig() const;
  void ParseConfig(const dto::IvDownloadSettings& in);

 private:
  mutable std::shared_mutex mu_;
  std::string filename_ = "ivData";
  std::string extraDetails_;
  std::string dataType_ = "json";  // always "hdf5" or "json"
  bool autoDownload_ = false;
  bool timestampInFilename_ = true;
};

// Format of recording downloads.
class recordDownloadSettings {
 public:
  dto::RecordDownloadSettings GetConfig() const;
  void ParseConfig(const dto::RecordDownloadSettings& in);

 private:
  mutable std::shared_mutex mu_;
  std::string dataType_ = "json";  // always "hdf5" or "json"
};

// Which columns the home table shows.
class homepageTableColumns {
 public:
  dto::HomepageTableColumns GetConfig() const;
  void ParseConfig(const dto::HomepageTableColumns& in);

 private:
  mutable std::shared_mutex mu_;
  bool status_ = false;
  bool counts_ = true;
  bool biasI_ = true;
  bool triggerV_ = true;
};

// Plots shown in the default plot mode.
class DefaultModeSettings {
 public:
  dto::DefaultModeSettings GetConfig() const;
  void ParseConfig(const dto::DefaultModeSettings& in);

 private:
  mutable std::shared_mutex mu_;
  bool waterfall_ = true;
  bool lineplot_ = true;
};

class Frontend {
 public:
  Frontend() = default;
  Frontend(const Frontend&) = delete;
  Frontend& operator=(const Frontend&) = delete;

  // The sub-records guard themselves; the IV downloads read
  // IvDownloadSettings directly.
  shared::ivConfig IvConfig;
  shared::ivDownloadSettings IvDownloadSettings;
  shared::recordDownloadSettings RecordDownloadSettings;
  shared::homepageTableColumns HomepageTableColumns;
  shared::DefaultModeSettings DefaultModeSettings;

  // The API form: all ten members ("homepageSelection" null until set).
  dto::Frontend GetRequest() const;
  // The document form: the first eight members.
  dto::Frontend GetFile() const;
  // Apply the members present; nothing here can fail. ParseFile ignores the
  // two members that live in memory only ("homepageSelection",
  // "homePageDividerPos").
  void ParseRequest(const dto::Frontend& in);
  void ParseFile(const dto::Frontend& in);

 private:
  dto::Frontend getForm(bool withMemoryOnly) const;
  void parse(const dto::Frontend& in, bool withMemoryOnly);

  mutable std::shared_mutex mu_;  // guards the plain members; held while sub-records are read or applied
  bool autoCooldownEnabled_ = false;
  std::uint8_t mainPlotMode_ = 0;  // 0 default, 1 legacy, 2 camera
  std::vector<std::string> hiddenColumns_;
  std::optional<std::vector<std::int64_t>> homepageSelection_;  // none until a client sets it
  double homePageDividerPos_ = 0.5;
};

}  // namespace shared
