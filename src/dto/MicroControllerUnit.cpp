/*
 * Reads and writes one rack microcontroller record as JSON, with all six members written every
 * time and decoding applied all at once or not at all.
 */
#include "dto/MicroControllerUnit.hpp"

namespace dto {

helpers::Error Decode(const helpers::json::Value& v, MicroControllerUnit& out) {
  // Decoding goes into a copy. If the reader reports an error partway through, out keeps every
  // original member; only a read with no error replaces out.
  MicroControllerUnit rec = out;
  helpers::json::ObjectReader r(v, "mcu");
  r.Get("mcuId", rec.McuId)
      .Get("mcuStatus", rec.McuStatus)
      .Get("error", rec.Error)
      .Get("plllock", rec.PllLock)
      .Get("major", rec.Major)
      .Get("minor", rec.Minor);
  if (helpers::Error e = r.Err()) return e;
  out = rec;
  return {};
}

void WriteValue(helpers::json::Writer& w, const MicroControllerUnit& v) {
  w.BeginObject();
  w.Member("mcuId", v.McuId);
  w.Member("mcuStatus", v.McuStatus);
  w.Member("error", v.Error);
  w.Member("plllock", v.PllLock);
  w.Member("major", v.Major);
  w.Member("minor", v.Minor);
  w.EndObject();
}

}  // namespace dto
