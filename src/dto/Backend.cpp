/*
 * Converts the system section between JSON and the Backend record, reading and writing the same
 * twelve keys in the same order. It also lists the range rules checked on its two integration
 * times.
 */
#include "dto/Backend.hpp"

namespace dto {

helpers::Error Decode(const helpers::json::Value& v, Backend& out) {
  helpers::json::ObjectReader r(v, "dto.Backend");
  r.Get("commitId", out.CommitId)
      .Get("version", out.Version)
      .Get("mac", out.Mac)
      .Get("ivIntTime", out.IvIntTime)
      .Get("intTime", out.IntTime)
      .Get("isRunning", out.IsRunning)
      .Get("isRecording", out.IsRecording)
      .Get("channelDebugId", out.ChannelDebugId)
      .Get("timezone", out.Timezone)
      .Get("shutdown", out.Shutdown)
      .Get("serialNumber", out.SerialNumber)
      .Get("time", out.Time);
  return r.Err();
}

void WriteValue(helpers::json::Writer& w, const Backend& v) {
  w.BeginObject();
  w.Member("commitId", v.CommitId);
  w.Member("version", v.Version);
  w.Member("mac", v.Mac);
  w.Member("ivIntTime", v.IvIntTime);
  w.Member("intTime", v.IntTime);
  w.Member("isRunning", v.IsRunning);
  w.Member("isRecording", v.IsRecording);
  w.Member("channelDebugId", v.ChannelDebugId);
  w.Member("timezone", v.Timezone);
  w.Member("shutdown", v.Shutdown);
  w.Member("serialNumber", v.SerialNumber);
  w.Member("time", v.Time);
  w.EndObject();
}

std::vector<FieldCheck> BackendRules(const Backend& v) {
  // With omitempty the check is skipped when the member is absent; otherwise the value must lie
  // between 10 and 1000000 inclusive. For example, 5 fails gte, 2000000 fails lte, and 10 passes.
  return {
      {"ivIntTime", FieldOf(v.IvIntTime), "omitempty,gte=10,lte=1000000"},
      {"intTime", FieldOf(v.IntTime), "omitempty,gte=10,lte=1000000"},
  };
}

}  // namespace dto
