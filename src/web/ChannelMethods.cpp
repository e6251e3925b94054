#include "web/ChannelMethods.hpp"

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "dto/ChannelUnit.hpp"
#include "helpers/Numeric.hpp"
#include "rpc/Error.hpp"
#include "rpc/Value.hpp"
#include "shared/AppContext.hpp"
#include "shared/ChannelUnit.hpp"
#include "shared/Settings.hpp"
#include "web/MethodTable.hpp"

namespace web {

namespace {

// A user's number narrowed to a 32-bit field takes the IEEE rounding (an
// overflow becomes an infinity the channel then refuses).
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

using helpers::json::Value;
using JsonKind = helpers::json::Value::Kind;

// A list of bytes written as one Base64 text.
struct Base64Bytes {
  std::vector<std::uint8_t> bytes;
};
void WriteValue(helpers::json::Writer& w, const Base64Bytes& v) { w.Base64(v.bytes); }

// What a setter does to one channel with the value it converted once.
using Apply = std::function<void(shared::ChannelUnit&)>;

// One getter/setter pair. `read` builds the getter's answer from the API forms
// of the listed channels, in rank order; `convert` turns the user's "value"
// (already of `valueKind`) into what the setter applies to each channel.
struct ChannelField {
  std::string_view getter;
  std::string_view setter;
  JsonKind valueKind;
  rpc::Value (*read)(const std::vector<dto::ChannelUnit>& forms);
  Apply (*convert)(const Value& value);
};

// The user's number. The parser refuses a literal beyond a double's range,
// so every number that gets here decodes.
double Number(const Value& v) {
  double d = 0;
  (void)helpers::json::Decode(v, d);
  return d;
}

// A one-member API record through the channel's own checks; a refused value
// leaves the field as it was, and the refusal is not reported.
template <class T>
Apply SetMember(std::optional<T> dto::ChannelUnit::*member, T value) {
  return [member, value](shared::ChannelUnit& ch) {
    dto::ChannelUnit rec;
    rec.*member = value;
    (void)ch.ParseRequest(rec);
  };
}

// A member of every form, scaled in 32-bit arithmetic.
template <std::optional<float> dto::ChannelUnit::*member, int scale>
rpc::Value ReadScaled(const std::vector<dto::ChannelUnit>& forms) {
  std::vector<float> out;
  out.reserve(forms.size());
  for (const auto& f : forms) out.push_back((f.*member).value_or(0.0f) * static_cast<float>(scale));
  return rpc::Value::Of(std::move(out));
}

// A member of every form as stored.
template <class T, std::optional<T> dto::ChannelUnit::*member>
rpc::Value ReadPlain(const std::vector<dto::ChannelUnit>& forms) {
  std::vector<T> out;
  out.reserve(forms.size());
  for (const auto& f : forms) out.push_back((f.*member).value_or(T{}));
  return rpc::Value::Of(std::move(out));
}

rpc::Value ReadPrescale(const std::vector<dto::ChannelUnit>& forms) {
  Base64Bytes out;
  out.bytes.reserve(forms.size());
  for (const auto& f : forms) out.bytes.push_back(f.Prescale.value_or(0));
  return rpc::Value::Of(std::move(out));
}

// µA / mV in double precision, then narrowed to the 32-bit field.
template <std::optional<float> dto::ChannelUnit::*member>
Apply ConvertScaled(const Value& v, double factor) {
  return SetMember(member, static_cast<float>(Number(v) * factor));
}

// A latch-frequency limit as the channel stores it. A number beyond the
// 32-bit range is refused like an out-of-range value, so no infinity reaches
// the channel or the settings document.
template <std::optional<float> dto::ChannelUnit::*member>
Apply ConvertLimit(const Value& v) {
  const float f = static_cast<float>(Number(v));
  if (!std::isfinite(f)) return [](shared::ChannelUnit&) {};
  return SetMember(member, f);
}

// Truncated toward zero, then the low bits of the field's width.
template <class U, std::optional<U> dto::ChannelUnit::*member>
Apply ConvertWrapped(const Value& v) {
  const auto n = helpers::FloatToIntWrapped<U>(Number(v));
  if (!n) return [](shared::ChannelUnit&) {};
  return SetMember(member, *n);
}

// The gain goes through the setter that keeps the old gain on a text that
// does not convert (the API record would store the fallback gain).
Apply ConvertGain(const Value& v) {
  return [text = v.text](shared::ChannelUnit& ch) { (void)ch.SetPgaGain(text); };
}

const std::array<ChannelField, 8> kFields{{
    {"getBiasCurrent", "setBiasCurrent", JsonKind::Number, ReadScaled<&dto::ChannelUnit::BiasI, 1000000>,
     [](const Value& v) { return ConvertScaled<&dto::ChannelUnit::BiasI>(v, 0.000001); }},
    {"getTriggerVoltage", "setTriggerVoltage", JsonKind::Number, ReadScaled<&dto::ChannelUnit::TriggerV, 1000>,
     [](const Value& v) { return ConvertScaled<&dto::ChannelUnit::TriggerV>(v, 0.001); }},
    {"getLatchingVoltage", "setLatchingVoltage", JsonKind::Number, ReadScaled<&dto::ChannelUnit::LatchV, 1000>,
     [](const Value& v) { return ConvertScaled<&dto::ChannelUnit::LatchV>(v, 0.001); }},
    {"getUnlatchSequences", "setUnlatchSequences", JsonKind::Number,
     ReadPlain<std::uint32_t, &dto::ChannelUnit::UnlatchT>, ConvertWrapped<std::uint32_t, &dto::ChannelUnit::UnlatchT>},
    {"getLatchFrequencyLowerLimit", "setLatchFrequencyLowerLimit", JsonKind::Number,
     ReadPlain<float, &dto::ChannelUnit::LatchFLow>, ConvertLimit<&dto::ChannelUnit::LatchFLow>},
    {"getLatchFrequencyUpperLimit", "setLatchFrequencyUpperLimit", JsonKind::Number,
     ReadPlain<float, &dto::ChannelUnit::LatchFHigh>, ConvertLimit<&dto::ChannelUnit::LatchFHigh>},
    {"getPgaGain", "setPgaGain", JsonKind::String, ReadPlain<std::string, &dto::ChannelUnit::PgaGain>, ConvertGain},
    {"getPrescale", "setPrescale", JsonKind::Number, ReadPrescale,
     ConvertWrapped<std::uint8_t, &dto::ChannelUnit::Prescale>},
}};

std::shared_ptr<shared::ChannelUnit> FindChannel(shared::AppContext& ctx, std::uint32_t rank) {
  return ctx.Settings ? ctx.Settings->Channels.Get(rank) : nullptr;
}

MethodOutcome GetField(const ChannelField& field, const std::optional<Value>& params, shared::AppContext& ctx) {
  auto p = getFieldParams(params);
  if (!p) return {rpc::Value(), rpc::ErrInvalidChannelRanksOrValueStructure.WithCause(p.Err()), std::nullopt};
  if (p->Ranks.empty()) return {rpc::Value(), std::nullopt, std::nullopt};
  std::vector<dto::ChannelUnit> forms;
  forms.reserve(p->Ranks.size());
  for (const std::uint32_t rank : p->Ranks) {
    const auto ch = FindChannel(ctx, rank);
    if (!ch) return {std::nullopt, rpc::ErrInvalidChannelRanksOrValueStructure.Plain(), std::nullopt};
    forms.push_back(ch->GetRequest());
  }
  return {field.read(forms), std::nullopt, std::nullopt};
}

MethodOutcome SetField(const ChannelField& field, const std::optional<Value>& params, shared::AppContext& ctx) {
  auto p = getFieldParams(params);
  if (!p) return {std::nullopt, rpc::ErrInvalidChannelRanksOrValueStructure.WithCause(p.Err()), std::nullopt};
  if (!p->Value || p->Value->kind != field.valueKind) {
    return {std::nullopt, rpc::ErrInvalidChannelValueType.Plain(), std::nullopt};
  }
  const Apply apply = field.convert(*p->Value);
  for (const std::uint32_t rank : p->Ranks) {
    const auto ch = FindChannel(ctx, rank);
    // The ranks before this one keep their change.
    if (!ch) return {std::nullopt, rpc::ErrInvalidChannelRanksOrValueStructure.Plain(), std::nullopt};
    apply(*ch);
  }
  return {};
}

}  // namespace

helpers::Result<UpdateFieldChannel> getFieldParams(const std::optional<Value>& params) {
  if (!params || params->IsNull()) return helpers::Error("missing params");
  UpdateFieldChannel out;
  helpers::json::ObjectReader r(*params);
  r.Get("ranks", out.Ranks);
  if (helpers::Error e = r.Err()) return e;
  if (const Value* v = r.Raw("value"); v != nullptr && !v->IsNull()) out.Value = *v;
  return out;
}

void AddChannelMethods(MethodMap& table) {
  for (const ChannelField& f : kFields) {
    table.emplace(f.getter, [&f](const std::optional<Value>& params, shared::AppContext& ctx) {
      return GetField(f, params, ctx);
    });
    table.emplace(f.setter, [&f](const std::optional<Value>& params, shared::AppContext& ctx) {
      return SetField(f, params, ctx);
    });
  }
}

}  // namespace web
