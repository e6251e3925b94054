#pragma once

// The parameters of the "updateMCUs" notification: the temperature samples,
// PLL-lock changes and status changes that the MCU link collected since its
// last notification.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "helpers/Json.hpp"

namespace dto {

// One sensor's reading: "temperature" (K), "voltage" (V).
struct TemperatureStreamSensorData {
  double Temperature = 0;
  double Voltage = 0;

  bool operator==(const TemperatureStreamSensorData&) const = default;
};

// One report of rack 1: "time" (Unix seconds), "1" and, while sensor 2 is
// enabled, "2".
struct TemperatureStreamParams {
  double Time = 0;
  std::optional<TemperatureStreamSensorData> Temp1;  // "1"
  std::optional<TemperatureStreamSensorData> Temp2;  // "2"

  bool operator==(const TemperatureStreamParams&) const = default;
};

// "temperatures", "pllLock" (McuId -> locked), "mcuStatus" (McuId -> status);
// an absent member is left out.
struct TemperatureStream {
  std::optional<std::vector<TemperatureStreamParams>> Temperatutes;
  std::optional<std::map<std::uint8_t, bool>> PLL;
  std::optional<std::map<std::uint8_t, std::uint8_t>> Status;
};

void WriteValue(helpers::json::Writer& w, const TemperatureStreamSensorData& v);
void WriteValue(helpers::json::Writer& w, const TemperatureStreamParams& v);
void WriteValue(helpers::json::Writer& w, const TemperatureStream& v);

}  // namespace dto
