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

// A new channel's document member: the table's value, or left out.
template <class T, class V>
void freshMember(std::optional<T>& out, const V& value) {
  out = T(value);
}
template <class T>
void freshMember(std::optional<T>&, types::field::Absent) {}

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
  ChannelUnit c;
#define QUILLON_FIELD_FRESH(member, key, type, model, written, fromRequest, fromFile, fresh) \
  freshMember(c.member, fresh);
  namespace field = types::field;
  QUILLON_CHANNEL_JSON(QUILLON_FIELD_FRESH)
#undef QUILLON_FIELD_FRESH
  // Unsigned 32-bit arithmetic throughout; rank 0 wraps like any other value.
  const std::uint32_t q = (rank - 1u) / 12u;
  c.McuId = static_cast<std::uint8_t>(q + 1u);
  c.CuId = static_cast<std::uint8_t>(rank - 12u * q);
  return c;
}

}  // namespace dto
