/*
 * Writes the temperature stream message: each sensor's newest temperature and voltage, a record
 * holding the time and both sensors, and the top record, which adds the PLL lock and the
 * microcontroller status. Nothing here is decoded.
 */
#include "dto/TemperatureStream.hpp"

namespace dto {

using helpers::json::Writer;

void WriteValue(Writer& w, const TemperatureStreamSensorData& v) {
  w.BeginObject();
  w.Member("temperature", v.Temperature);
  w.Member("voltage", v.Voltage);
  w.EndObject();
}

void WriteValue(Writer& w, const TemperatureStreamParams& v) {
  w.BeginObject();
  w.Member("time", v.Time);
  w.Member("1", v.Temp1);
  w.Member("2", v.Temp2);
  w.EndObject();
}

void WriteValue(Writer& w, const TemperatureStream& v) {
  w.BeginObject();
  w.Member("temperatures", v.Temperatutes);
  // The key is "pllLock", camel-cased, unlike the "plllock" key of the microcontroller record.
  w.Member("pllLock", v.PLL);
  w.Member("mcuStatus", v.Status);
  w.EndObject();
}

}  // namespace dto
