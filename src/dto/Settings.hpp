#pragma once

// The three JSON shapes of the whole settings: the settings document
// "config.json" (SettingsFile), the API's read form of "getSettings"
// (Settings) and its write form of "setSettings" (SettingsPost). Each member
// holds one section's own shape; every member is optional: absent means
// "unchanged" when read and is left out when written.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dto/AutoCool.hpp"
#include "dto/Backend.hpp"
#include "dto/ChannelUnit.hpp"
#include "dto/Frontend.hpp"
#include "dto/MicroControllerUnit.hpp"
#include "dto/PlotSettings.hpp"
#include "dto/Temperature.hpp"
#include "dto/Validate.hpp"
#include "helpers/Error.hpp"
#include "helpers/Json.hpp"

namespace dto {

// The settings document, members in this order.
struct SettingsFile {
  std::optional<dto::Backend> Backend;                // "backend": "timezone", "shutdown", "serialNumber"
  std::optional<dto::AutoCool> AutoCool;              // "autocool"
  std::optional<ChannelUnitMap> Channels;             // "channels": rank -> file form
  std::optional<dto::Frontend> Frontend;              // "frontend": file form
  std::optional<dto::PlotSettings> Plotting;          // "plotting"
  std::optional<dto::TemperatureConfig> Temperature;  // "temperature": flag and both calibrations
};

// The API's read form ("getSettings"), members in this order.
struct Settings {
  std::optional<dto::Backend> Backend;              // "backend": API form
  std::optional<dto::AutoCool> AutoCool;            // "autocool"
  std::optional<ChannelUnitMap> Channels;           // "channels": rank -> API form
  std::optional<dto::Frontend> Frontend;            // "frontend": API form
  std::optional<MicroControllerUnitMap> Mcus;       // "mcus": McuId -> record
  std::optional<dto::PlotSettings> Plotting;        // "plotting"
  std::optional<dto::TemperatureLast> Temperature;  // "temperature": flag and newest samples
  // Members already encoded by our compact writer; each one set is written
  // in place of its record (the parts of the form that change far less
  // often than they are read).
  std::shared_ptr<const std::string> AutoCoolJSON;
  std::shared_ptr<const std::string> ChannelsJSON;
  std::shared_ptr<const std::string> FrontendJSON;
  std::shared_ptr<const std::string> PlottingJSON;
};

// The API's write form ("setSettings"): the read form's members, with only
// the second-sensor flag under "temperature". "mcus" is decoded (so a wrong
// type fails the request like any other member) and never applied.
struct SettingsPost {
  std::optional<dto::Backend> Backend;              // "backend"
  std::optional<dto::AutoCool> AutoCool;            // "autocool"
  std::optional<ChannelUnitMap> Channels;           // "channels"
  std::optional<dto::Frontend> Frontend;            // "frontend"
  std::optional<MicroControllerUnitMap> Mcus;       // "mcus"
  std::optional<dto::PlotSettings> Plotting;        // "plotting"
  std::optional<dto::TemperaturePost> Temperature;  // "temperature": "secondSensor"
};

helpers::Error Decode(const helpers::json::Value& v, SettingsFile& out);
helpers::Error Decode(const helpers::json::Value& v, SettingsPost& out);

void WriteValue(helpers::json::Writer& w, const SettingsFile& v);
void WriteValue(helpers::json::Writer& w, const Settings& v);
void WriteValue(helpers::json::Writer& w, const SettingsPost& v);

// The declared field rules of the whole form: those of "backend", "frontend"
// and "plotting", each under its member's name ("frontend.homePageDividerPos")
// and only when that member is present. Channel records inside the map are
// not checked here (the sections check their values when they apply them).
std::vector<FieldCheck> SettingsFileRules(const SettingsFile& v);
std::vector<FieldCheck> SettingsPostRules(const SettingsPost& v);

}  // namespace dto
