/*
 * Writes a cooldown status snapshot as one JSON object, mapping each field to its lower camel-case
 * member name, e.g. MainRPS to "mainRps".
 */
#include "shared/AutoCoolStatus.hpp"

namespace shared {

void WriteValue(helpers::json::Writer& w, const AutoCoolStatus& v) {
  w.BeginObject();
  w.Member("status", v.Status);
  w.Member("error", v.Error);
  w.Member("stepTime", v.StepTime);
  w.Member("mainRps", v.MainRPS);
  w.Member("mainPressure", v.MainPressure);
  w.Member("temperature", v.Temperature);
  w.Member("compressorStatus", v.CompressorStatus);
  w.Member("running", v.Running);
  w.EndObject();
}

}  // namespace shared
