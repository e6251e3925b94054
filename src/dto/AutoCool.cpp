/*
 * Converts the cooldown settings between JSON and the AutoCool record with the json helpers.
 * Decode pulls each member by its key through one ObjectReader. WriteValue emits the same keys in
 * the same order, so the two stay symmetric.
 */
#include "dto/AutoCool.hpp"

namespace dto {

helpers::Error Decode(const helpers::json::Value& v, AutoCool& out) {
  helpers::json::ObjectReader r(v, "dto.AutoCool");
  // The Gets are chained on one reader, whose collected error is returned once by Err(), so no
  // member needs its own check.
  r.Get("temperatureOverride", out.TemperatureOverride)
      .Get("temperatureOverrideTimeHours", out.TemperatureOverrideTimeHours)
      .Get("baseTemperature", out.BaseTemperature)
      .Get("backingPumpDelayMinutes", out.BackingPumpDelayMinutes)
      .Get("turboDelayMinutes", out.TurboDelayMinutes)
      .Get("delayBallastValveMinutes", out.DelayBallastValveMinutes)
      .Get("timeToReachVacuumMinutes", out.TimeToReachVacuumMinutes)
      .Get("targetPumpRps", out.TargetPumpRps)
      .Get("pressureOverride", out.PressureOverride)
      .Get("pressureOverrideTimeMinutes", out.PressureOverrideTimeMinutes)
      .Get("targetPressure", out.TargetPressure)
      .Get("compressorType", out.CompressorType)
      .Get("mainType", out.MainType)
      .Get("compressorIp", out.CompressorIp)
      .Get("mainIp", out.MainIp);
  return r.Err();
}

void WriteValue(helpers::json::Writer& w, const AutoCool& v) {
  // A key renamed here must be renamed in Decode too, or values written now would not be read
  // back.
  w.BeginObject();
  w.Member("temperatureOverride", v.TemperatureOverride);
  w.Member("temperatureOverrideTimeHours", v.TemperatureOverrideTimeHours);
  w.Member("baseTemperature", v.BaseTemperature);
  w.Member("backingPumpDelayMinutes", v.BackingPumpDelayMinutes);
  w.Member("turboDelayMinutes", v.TurboDelayMinutes);
  w.Member("delayBallastValveMinutes", v.DelayBallastValveMinutes);
  w.Member("timeToReachVacuumMinutes", v.TimeToReachVacuumMinutes);
  w.Member("targetPumpRps", v.TargetPumpRps);
  w.Member("pressureOverride", v.PressureOverride);
  w.Member("pressureOverrideTimeMinutes", v.PressureOverrideTimeMinutes);
  w.Member("targetPressure", v.TargetPressure);
  w.Member("compressorType", v.CompressorType);
  w.Member("mainType", v.MainType);
  w.Member("compressorIp", v.CompressorIp);
  w.Member("mainIp", v.MainIp);
  w.EndObject();
}

}  // namespace dto
