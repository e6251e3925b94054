#include "dto/ChannelUnit.hpp"

namespace dto {

namespace {

void getMember(helpers::json::ObjectReader& r, std::string_view key, std::optional<std::string>& out) {
  // A text counts only as a JSON string; a number or any other kind is
  // ignored rather than failing the whole record.
  if (const helpers::json::Value* g = r.Raw(key); g != nullptr && g->kind == helpers::json::Value::Kind::String) {
    out = g->text;
  }
}

template <class T>
void getMember(helpers::json::ObjectReader& r, std::string_view key, std::optional<T>& out) {
  r.Get(key, out);
}

}  // namespace

helpers::Error Decode(const helpers::json::Value& v, ChannelUnit& out) {
  ChannelUnit rec;
  helpers::json::ObjectReader r(v, "channel");
#define QUILLON_FIELD_GET(member, key, ...) getMember(r, key, rec.member);
  QUILLON_CHANNEL_JSON(QUILLON_FIELD_GET)
#undef QUILLON_FIELD_GET
  if (helpers::Error e = r.Err()) return e;
  out = std::move(rec);
  return {};
}

void WriteValue(helpers::json::Writer& w, const ChannelUnit& v) {
  w.BeginObject();
#define QUILLON_FIELD_PUT(member, key, ...) w.Member(key, v.member);
  QUILLON_CHANNEL_JSON(QUILLON_FIELD_PUT)
#undef QUILLON_FIELD_PUT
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
