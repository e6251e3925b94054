/*
 * Writes every temperature form as JSON: calibrations, the newest samples, the histories and the
 * write form. Only the calibration tables, the settings document's member and the write form can
 * be decoded. The histories use a helper that turns an empty list into null.
 */
#include "dto/Temperature.hpp"

namespace dto {

using helpers::json::Writer;

void WriteValue(Writer& w, const Calibration& v) {
  w.BeginObject();
  w.Member("x", v.X);
  w.Member("y", v.Y);
  w.Member("filename", v.FileName);
  w.EndObject();
}

void WriteValue(Writer& w, const SensorCalibration& v) {
  w.BeginObject();
  w.Member("calibration", v.Calibration);
  w.EndObject();
}

void WriteValue(Writer& w, const TemperatureConfig& v) {
  w.BeginObject();
  w.Member("secondSensor", v.SecondSensor);
  w.Member("1", v.Sensor1);
  w.Member("2", v.Sensor2);
  w.EndObject();
}

void WriteValue(Writer& w, const SensorDataLast& v) {
  w.BeginObject();
  w.Member("voltage", v.Voltage);
  w.Member("temperature", v.Temperature);
  w.EndObject();
}

void WriteValue(Writer& w, const TemperatureLast& v) {
  w.BeginObject();
  w.Member("secondSensor", v.SecondSensor);
  w.Member("time", v.Time);
  w.Member("1", v.Sensor1);
  w.Member("2", v.Sensor2);
  w.EndObject();
}

void WriteValue(Writer& w, const TemperaturePost& v) {
  w.BeginObject();
  w.Member("secondSensor", v.SecondSensor);
  w.EndObject();
}

namespace {
// A history without samples shows null rather than an empty list.
void WriteList(Writer& w, const std::vector<double>& list) {
  // Each list is tested on its own. An empty Time writes "time": null, while a one-sample [3.2]
  // writes [3.2].
  if (list.empty()) {
    w.Null();
  } else {
    helpers::json::WriteValue(w, list);
  }
}
}  // namespace

void WriteValue(Writer& w, const SensorData& v) {
  w.BeginObject();
  w.Key("time");
  WriteList(w, v.Time);
  w.Key("voltage");
  WriteList(w, v.Voltage);
  w.Key("temperature");
  WriteList(w, v.Temperature);
  w.EndObject();
}

// Sensor2 is optional, while Sensor1 is always present and may still write null lists when it has
// no samples.
void WriteValue(Writer& w, const Temperature& v) {
  w.BeginObject();
  w.Member("secondSensor", v.SecondSensor);
  w.Member("1", v.Sensor1);
  w.Member("2", v.Sensor2);
  w.EndObject();
}

helpers::Error Decode(const helpers::json::Value& v, Calibration& out) {
  // The reader tags here name the JSON member ("calibration", "sensor", "temperature"), not the
  // C++ type as in the other section files.
  helpers::json::ObjectReader r(v, "calibration");
  r.Get("x", out.X).Get("y", out.Y).Get("filename", out.FileName);
  return r.Err();
}

helpers::Error Decode(const helpers::json::Value& v, SensorCalibration& out) {
  helpers::json::ObjectReader r(v, "sensor");
  r.Get("calibration", out.Calibration);
  return r.Err();
}

helpers::Error Decode(const helpers::json::Value& v, TemperatureConfig& out) {
  helpers::json::ObjectReader r(v, "temperature");
  r.Get("secondSensor", out.SecondSensor).Get("1", out.Sensor1).Get("2", out.Sensor2);
  return r.Err();
}

helpers::Error Decode(const helpers::json::Value& v, TemperaturePost& out) {
  helpers::json::ObjectReader r(v, "temperature");
  r.Get("secondSensor", out.SecondSensor);
  return r.Err();
}

}  // namespace dto
