#pragma once

#include <memory>
#include <shared_mutex>

#include "dto/Temperature.hpp"
#include "helpers/Error.hpp"
#include "shared/SensorData.hpp"

namespace shared {

// The temperature section of the settings: whether sensor 2 is read, and the
// two sensors with their histories and calibrations. Lock order: the
// section's lock before a sensor's, a sensor's before its calibration's.
class TemperatureSettings {
 public:
  TemperatureSettings() = default;
  TemperatureSettings(const TemperatureSettings&) = delete;
  TemperatureSettings& operator=(const TemperatureSettings&) = delete;

  // Sets the second-sensor flag and answers the value set; histories are kept.
  bool EnableSecondSensor(bool on);
  bool IsSecondSensorEnabled() const;

  // The settings document's form: the flag and both calibration tables.
  dto::TemperatureConfig GetFile() const;
  // The API's read form: the flag and the newest sample of each sensor.
  dto::TemperatureLast GetRequest() const;
  // The histories: sensor 1 always, sensor 2 only while it is enabled.
  dto::Temperature GetRequestFull() const;

  // Applies "setSettings": a given "secondSensor" is stored and both
  // histories are emptied (also when the flag does not change).
  helpers::Error ParseRequest(const dto::TemperaturePost& post);
  // Applies the settings document's form: sensor 1's table, sensor 2's
  // table, then the flag; the first failure ends it (what was applied stays).
  helpers::Error ParseFile(const dto::TemperatureConfig& file);

  SensorData Sensor1Data;
  SensorData Sensor2Data;

 private:
  mutable std::shared_mutex mu_;
  bool secondSensor_ = false;
};

// A section with empty histories, the built-in calibration on both sensors
// and sensor 2 disabled.
helpers::Result<std::shared_ptr<TemperatureSettings>> NewTempSettings();

}  // namespace shared
