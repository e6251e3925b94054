#include "dto/ChannelUnit.hpp"

namespace dto {

helpers::Error Decode(const helpers::json::Value& v, ChannelUnit& out) {
  ChannelUnit rec;
  helpers::json::ObjectReader r(v, "channel");
  r.Get("mcuId", rec.McuId)
      .Get("cuId", rec.CuId)
      .Get("prescale", rec.Prescale)
      .Get("triggerV", rec.TriggerV)
      .Get("triggerOffset", rec.TriggerOffset)
      .Get("triggerGain", rec.TriggerGain)
      .Get("latchV", rec.LatchV)
      .Get("latchFLow", rec.LatchFLow)
      .Get("latchFHigh", rec.LatchFHigh)
      .Get("unlatchT", rec.UnlatchT)
      .Get("biasSweepT", rec.BiasSweepT);
  // The gain counts only as a JSON string; a number or any other kind is
  // ignored rather than failing the whole record.
  if (const helpers::json::Value* g = r.Raw("pgaGain"); g != nullptr && g->kind == helpers::json::Value::Kind::String) {
    rec.PgaGain = g->text;
  }
  r.Get("inverted", rec.Inverted)
      .Get("initialized", rec.Initialized)
      .Get("powered", rec.Powered)
      .Get("cuStatus", rec.CuStatus)
      .Get("debug", rec.Debug)
      .Get("major", rec.Major)
      .Get("minor", rec.Minor)
      .Get("resistorBias", rec.ResistorBias)
      .Get("resistorCryo", rec.ResistorCryo)
      .Get("resistorSeries", rec.ResistorSeries)
      .Get("resistorParallel", rec.ResistorParallel)
      .Get("biasI", rec.BiasI)
      .Get("biasIStart", rec.BiasIStart)
      .Get("biasIStop", rec.BiasIStop)
      .Get("biasIStep", rec.BiasIStep)
      .Get("biasV", rec.BiasV)
      .Get("biasVStart", rec.BiasVStart)
      .Get("biasVStop", rec.BiasVStop)
      .Get("biasVStep", rec.BiasVStep);
  if (helpers::Error e = r.Err()) return e;
  out = std::move(rec);
  return {};
}

void WriteValue(helpers::json::Writer& w, const ChannelUnit& v) {
  w.BeginObject();
  w.Member("mcuId", v.McuId);
  w.Member("cuId", v.CuId);
  w.Member("prescale", v.Prescale);
  w.Member("triggerV", v.TriggerV);
  w.Member("triggerOffset", v.TriggerOffset);
  w.Member("triggerGain", v.TriggerGain);
  w.Member("latchV", v.LatchV);
  w.Member("latchFLow", v.LatchFLow);
  w.Member("latchFHigh", v.LatchFHigh);
  w.Member("unlatchT", v.UnlatchT);
  w.Member("biasSweepT", v.BiasSweepT);
  w.Member("pgaGain", v.PgaGain);
  w.Member("inverted", v.Inverted);
  w.Member("initialized", v.Initialized);
  w.Member("powered", v.Powered);
  w.Member("cuStatus", v.CuStatus);
  w.Member("debug", v.Debug);
  w.Member("major", v.Major);
  w.Member("minor", v.Minor);
  w.Member("resistorBias", v.ResistorBias);
  w.Member("resistorCryo", v.ResistorCryo);
  w.Member("resistorSeries", v.ResistorSeries);
  w.Member("resistorParallel", v.ResistorParallel);
  w.Member("biasI", v.BiasI);
  w.Member("biasIStart", v.BiasIStart);
  w.Member("biasIStop", v.BiasIStop);
  w.Member("biasIStep", v.BiasIStep);
  w.Member("biasV", v.BiasV);
  w.Member("biasVStart", v.BiasVStart);
  w.Member("biasVStop", v.BiasVStop);
  w.Member("biasVStep", v.BiasVStep);
  w.EndObject();
}

std::vector<FieldCheck> ChannelUnitRules(const ChannelUnit& v) {
  return {
      {"mcuId", FieldOf(v.McuId), "required,gte=1"},
      {"cuId", FieldOf(v.CuId), "required,gte=1,lte=12"},
  };
}

ChannelUnit NewDummyCu(std::uint32_t rank) {
  // Unsigned 32-bit arithmetic throughout; rank 0 wraps like any other value.
  const std::uint32_t q = (rank - 1u) / 12u;
  ChannelUnit c;
  c.McuId = static_cast<std::uint8_t>(q + 1u);
  c.CuId = static_cast<std::uint8_t>(rank - 12u * q);
  c.Prescale = 16;
  c.TriggerV = 0.1f;
  c.TriggerOffset = 0.64f;
  c.TriggerGain = 0.325f;
  c.LatchV = 0.05f;
  c.LatchFHigh = 1e10f;
  c.UnlatchT = 100;
  c.PgaGain = "1";
  c.Inverted = true;
  c.ResistorBias = 69900.0f;
  c.BiasVStop = 1.0f;
  c.BiasVStep = 0.1f;
  return c;
}

}  // namespace dto
