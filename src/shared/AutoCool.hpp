#pragma once

// The cooldown settings section: waits between the cooldown steps, the
// temperature, pressure and turbo-speed targets, the two override switches,
// and which compressor and pump station are attached and where. Inside the
// section every time span is a duration; in JSON it is hours or minutes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "dto/AutoCool.hpp"

namespace shared {

// The section's values, as the cooldown manager reads them.
struct AutoCoolValues {
  bool TemperatureOverride = true;
  std::chrono::nanoseconds TemperatureOverrideTime = std::chrono::hours(5);
  double BaseTemperature = 4.0;  // kelvin
  std::chrono::nanoseconds BackingPumpDelay = std::chrono::minutes(2);
  std::chrono::nanoseconds TurboDelay = std::chrono::minutes(5);
  std::chrono::nanoseconds BallastValveDelay = std::chrono::minutes(18);
  std::chrono::nanoseconds TimeToReachVacuum = std::chrono::minutes(25);
  double TargetPumpRps = 1450;  // revolutions per second
  bool PressureOverride = true;
  std::chrono::nanoseconds PressureOverrideTime = std::chrono::minutes(25);
  double TargetPressure = 0.001;       // hPa
  std::string CompressorType = "F20";  // "F20", "CNA11" or "AttoCube"; not checked here
  std::string MainType = "Tolva";      // "Tolva" or "Edwards"; not checked here
  // Addresses are installation values: empty means no device is attached,
  // so a fresh system never talks to anything on the network.
  std::string CompressorIp;
  std::string MainIp;
  std::int64_t CompressorPort = 80;  // in no JSON form
  std::int64_t MainPort = 80;        // in no JSON form
};

class AutoCool {
 public:
  AutoCool() = default;
  AutoCool(const AutoCool&) = delete;
  AutoCool& operator=(const AutoCool&) = delete;

  // The JSON form with all fifteen members: hours unrounded, minutes to at
  // most two decimals.
  dto::AutoCool GetConfig() const;
  // Applies the members present; nothing is range-checked and nothing fails.
  void ParseConfig(const dto::AutoCool& in);

  // All values, read under the reader lock as one consistent copy.
  AutoCoolValues Snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  AutoCoolValues v_;
};

// Conversions of the JSON form (exposed for their edge cases).
double DurationToHours(std::chrono::nanoseconds d);
double DurationToMinutes2(std::chrono::nanoseconds d);  // rounded to hundredths, halves away from zero
// Truncated toward zero; a value beyond the nanosecond range is clamped to it.
std::chrono::nanoseconds HoursToDuration(double hours);
std::chrono::nanoseconds MinutesToDuration(double minutes);

}  // namespace shared
