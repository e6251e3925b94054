/*
 * Holds the temperature section's second-sensor flag behind a reader-writer lock and converts the
 * section to and from its document and API forms. NewTempSettings installs the built-in table on
 * both sensors. ParseFile and ParseRequest take the section's writer lock before touching a
 * sensor, which follows the declared lock order. The Get methods read the flag through
 * IsSecondSensorEnabled and each sensor through that sensor's own calls.
 */
#include "shared/TemperatureSettings.hpp"

#include <mutex>

namespace shared {

namespace {

// Installs one sensor's table from the document; an absent member or one
// without "calibration" leaves the table as it is.
helpers::Error ApplyCalibration(const std::optional<dto::SensorCalibration>& sensor, Calibration& calibration) {
  if (!sensor || !sensor->Calibration) return {};
  const dto::Calibration& c = *sensor->Calibration;
  // The checks run in order: file name, then temperature data (Y), then voltage data (X). The
  // first missing part is reported and nothing is installed, so a partial table never replaces the
  // current one.
  if (!c.FileName || c.FileName->empty()) return helpers::Error("missing filename calibration");
  if (!c.Y) return helpers::Error("missing temperature data calibration");
  if (!c.X) return helpers::Error("missing voltage data calibration");
  // The voltages (X) are passed before the temperatures (Y).
  calibration.Set(*c.FileName, *c.X, *c.Y);
  return {};
}

}  // namespace

helpers::Result<std::shared_ptr<TemperatureSettings>> NewTempSettings() {
  auto section = std::make_shared<TemperatureSettings>();
  // If either built-in table fails to load, that error is returned and the new section is
  // discarded.
  if (helpers::Error e = section->Sensor1Data.Calibration.Default()) return e;
  if (helpers::Error e = section->Sensor2Data.Calibration.Default()) return e;
  return section;
}

bool TemperatureSettings::EnableSecondSensor(bool on) {
  std::unique_lock lock(mu_);
  secondSensor_ = on;
  return secondSensor_;
}

bool TemperatureSettings::IsSecondSensorEnabled() const {
  std::shared_lock lock(mu_);
  return secondSensor_;
}

dto::TemperatureConfig TemperatureSettings::GetFile() const {
  dto::TemperatureConfig out;
  // The flag is read under the shared lock, and each sensor's table is read through its own
  // GetFile.
  out.SecondSensor = IsSecondSensorEnabled();
  out.Sensor1 = dto::SensorCalibration{Sensor1Data.Calibration.GetFile()};
  out.Sensor2 = dto::SensorCalibration{Sensor2Data.Calibration.GetFile()};
  return out;
}

dto::TemperatureLast TemperatureSettings::GetRequest() const {
  dto::TemperatureLast out;
  out.SecondSensor = IsSecondSensorEnabled();
  const auto s1 = Sensor1Data.GetLast();
  const auto s2 = Sensor2Data.GetLast();
  // The response carries a single time, taken from sensor 1's newest sample.
  out.Time = s1.Time;
  out.Sensor1 = {s1.Voltage, s1.Temperature};
  out.Sensor2 = {s2.Voltage, s2.Temperature};
  return out;
}

dto::Temperature TemperatureSettings::GetRequestFull() const {
  dto::Temperature out;
  out.SecondSensor = IsSecondSensorEnabled();
  out.Sensor1 = Sensor1Data.GetRequest();
  if (out.SecondSensor) out.Sensor2 = Sensor2Data.GetRequest();
  return out;
}

helpers::Error TemperatureSettings::ParseRequest(const dto::TemperaturePost& post) {
  std::unique_lock lock(mu_);
  // An absent flag changes nothing and still succeeds.
  if (post.SecondSensor) {
    secondSensor_ = *post.SecondSensor;
    Sensor1Data.Clear();
    Sensor2Data.Clear();
  }
  return {};
}

helpers::Error TemperatureSettings::ParseFile(const dto::TemperatureConfig& file) {
  std::unique_lock lock(mu_);
  if (helpers::Error e = ApplyCalibration(file.Sensor1, Sensor1Data.Calibration)) return e;
  if (helpers::Error e = ApplyCalibration(file.Sensor2, Sensor2Data.Calibration)) return e;
  // This is reached only when both tables succeeded, so a failing table leaves the flag untouched.
  if (file.SecondSensor) secondSensor_ = *file.SecondSensor;
  return {};
}

}  // namespace shared
