#pragma once

// JSON shape of the cooldown settings section ("autocool"), the same in the
// settings document and in the API. Time spans are hours or minutes as JSON
// numbers. Every member is optional: absent (or null) means "unchanged".

#include <optional>
#include <string>

#include "helpers/Error.hpp"
#include "helpers/Json.hpp"

namespace dto {

struct AutoCool {
  std::optional<bool> TemperatureOverride;             // "temperatureOverride"
  std::optional<double> TemperatureOverrideTimeHours;  // "temperatureOverrideTimeHours"
  std::optional<double> BaseTemperature;               // "baseTemperature", kelvin
  std::optional<double> BackingPumpDelayMinutes;       // "backingPumpDelayMinutes"
  std::optional<double> TurboDelayMinutes;             // "turboDelayMinutes"
  std::optional<double> DelayBallastValveMinutes;      // "delayBallastValveMinutes"
  std::optional<double> TimeToReachVacuumMinutes;      // "timeToReachVacuumMinutes"
  std::optional<double> TargetPumpRps;                 // "targetPumpRps"
  std::optional<bool> PressureOverride;                // "pressureOverride"
  std::optional<double> PressureOverrideTimeMinutes;   // "pressureOverrideTimeMinutes"
  std::optional<double> TargetPressure;                // "targetPressure", hPa
  std::optional<std::string> CompressorType;           // "compressorType"
  std::optional<std::string> MainType;                 // "mainType"
  std::optional<std::string> CompressorIp;             // "compressorIp"
  std::optional<std::string> MainIp;                   // "mainIp"
};

helpers::Error Decode(const helpers::json::Value& v, AutoCool& out);
void WriteValue(helpers::json::Writer& w, const AutoCool& v);

}  // namespace dto
