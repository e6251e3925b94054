#pragma once

// JSON forms of the temperature section: the calibration tables as the
// settings document stores them, the latest values and the histories as the
// API reports them, and the API's write form.

#include <optional>
#include <string>
#include <vector>

#include "helpers/Error.hpp"
#include "helpers/Json.hpp"

namespace dto {

// One calibration table: voltages "x" (V), temperatures "y" (K), "filename".
struct Calibration {
  std::optional<std::vector<double>> X;
  std::optional<std::vector<double>> Y;
  std::optional<std::string> FileName;
};

struct SensorCalibration {
  std::optional<dto::Calibration> Calibration;
};

// The member "temperature" of the settings document.
struct TemperatureConfig {
  std::optional<bool> SecondSensor;
  std::optional<SensorCalibration> Sensor1;  // "1"
  std::optional<SensorCalibration> Sensor2;  // "2"
};

// Newest sample of one sensor.
struct SensorDataLast {
  double Voltage = 0;
  double Temperature = 0;
};

// The member "temperature" of "getSettings": the flag and the newest samples
// ("time" is sensor 1's).
struct TemperatureLast {
  bool SecondSensor = false;
  double Time = 0;
  SensorDataLast Sensor1;  // "1"
  SensorDataLast Sensor2;  // "2"
};

// The member "temperature" of "setSettings".
struct TemperaturePost {
  std::optional<bool> SecondSensor;
};

// One sensor's history: three lists of equal length, oldest first. An empty
// history is written with null for each list.
struct SensorData {
  std::vector<double> Time;
  std::vector<double> Voltage;
  std::vector<double> Temperature;
};

// The answer of "getTemperature"; "2" only while sensor 2 is enabled.
struct Temperature {
  bool SecondSensor = false;
  SensorData Sensor1;                 // "1"
  std::optional<SensorData> Sensor2;  // "2"
};

void WriteValue(helpers::json::Writer& w, const Calibration& v);
void WriteValue(helpers::json::Writer& w, const SensorCalibration& v);
void WriteValue(helpers::json::Writer& w, const TemperatureConfig& v);
void WriteValue(helpers::json::Writer& w, const SensorDataLast& v);
void WriteValue(helpers::json::Writer& w, const TemperatureLast& v);
void WriteValue(helpers::json::Writer& w, const TemperaturePost& v);
void WriteValue(helpers::json::Writer& w, const SensorData& v);
void WriteValue(helpers::json::Writer& w, const Temperature& v);

helpers::Error Decode(const helpers::json::Value& v, Calibration& out);
helpers::Error Decode(const helpers::json::Value& v, SensorCalibration& out);
helpers::Error Decode(const helpers::json::Value& v, TemperatureConfig& out);
helpers::Error Decode(const helpers::json::Value& v, TemperaturePost& out);

}  // namespace dto
