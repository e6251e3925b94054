/*
 * Models one channel unit and the registry of units. It covers gain text codes, rank numbers, the
 * effective bias resistance, the board update message, and the API and settings-document JSON
 * forms. ChannelUnit guards one LoadedChannelUnit with a reader-writer lock, and each mutator
 * wraps its change in a ChangeCounter, so the shared ChannelChanges counter moves only when the
 * fields really differ. The QUILLON_CHANNEL_JSON and QUILLON_CHANNEL_WIRE lists drive field
 * handling: per-field tags pick overloads of putMember, applyMember and fromModel. Channels maps
 * rank to ChannelUnit and copies the map out for walks, so each channel's lock is taken outside
 * the registry lock.
 */
#include "shared/ChannelUnit.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>
#include <system_error>

#include "helpers/Json.hpp"
#include "helpers/Log.hpp"
#include "helpers/Numeric.hpp"

namespace shared {
namespace {

// ChannelUnit mutators and Channels registry changes all count on this one counter.
void CountChange() { ChannelChanges().Count(); }

// Counts a change when the fields differ at the end of its scope, whichever
// way a parse or a setter leaves. Declared after the record's lock, so that
// the count moves before the lock is released.
class ChangeCounter {
 public:
  // The whole record is copied here; a setter that writes the value already held counts nothing.
  explicit ChangeCounter(const LoadedChannelUnit& f) : f_(f), before_(f) {}
  ~ChangeCounter() {
    if (!(f_ == before_)) CountChange();
  }
  ChangeCounter(const ChangeCounter&) = delete;
  ChangeCounter& operator=(const ChangeCounter&) = delete;

 private:
  const LoadedChannelUnit& f_;
  const LoadedChannelUnit before_;
};

// CuStatus codes outside this list are dropped without an error, both by SetStatus and by the
// Status field rule; 10 is the code StartDelayedIV sets.
constexpr std::array<std::uint8_t, 4> kAcceptedStatus = {0, 2, 3, 10};

const char* const kGainConvertError = "error converting gain string to float setting gain to 1";
const char* const kGainBoundsError = "set gain outside bounds 0.125 - 128 setting gain to 1";
// Code 3 is the fourth entry of INT2GAIN's table, "1", since 0.125 * 2^3 = 1.
constexpr std::uint8_t kGainFallback = 3;  // gain 1

// Largest bias voltage that a bias current may ask for.
constexpr float kMaxBiasV = 10.0f;

// imax is in amperes and is shown in microamperes; for example, 0.0005 A prints as 500 uA.
helpers::Error currentRangeError(std::string_view key, float imax) {
  const float limitMicroAmps = imax * 1000000.0f;
  return helpers::Error(std::string(key) + " is out of range 0 to " + helpers::json::FormatGo32(limitMicroAmps) +
                        " uA. (to reverse bias please check the invert setting in the channel configuration)");
}

// Both bounds are inclusive, and a NaN current fails both comparisons.
bool inCurrentRange(float i, float imax) { return i >= 0.0f && i <= imax; }

// Stores the resistors the record gives, but only when the resulting R can
// still convert currents and voltages; otherwise the channel keeps all four.
// A zero, negative or non-finite R would make every later current read back
// as Inf or NaN, and every settings read and save would fail with it.
helpers::Error applyResistors(LoadedChannelUnit& f, const dto::ChannelUnit& rec) {
  // A record without any resistor leaves all four as they are and is not checked.
  if (!rec.ResistorBias && !rec.ResistorCryo && !rec.ResistorSeries && !rec.ResistorParallel) return {};
  const float rb = rec.ResistorBias.value_or(f.ResistorBias);
  const float rc = rec.ResistorCryo.value_or(f.ResistorCryo);
  const float rs = rec.ResistorSeries.value_or(f.ResistorSeries);
  const float rp = rec.ResistorParallel.value_or(f.ResistorParallel);
  // Members the record lacks are taken from the channel, so one resistor can be changed alone and
  // the check still sees the full set.
  const float r = EffectiveResistance(rb, rc, rs, rp);
  if (!IsUsableResistance(r)) {
    return helpers::Error("resistors give an effective bias resistance of " + helpers::json::FormatGo32(r) +
                          " Ohm; it has to be finite and above 0");
  }
  f.ResistorBias = rb;
  f.ResistorCryo = rc;
  f.ResistorSeries = rs;
  f.ResistorParallel = rp;
  return {};
}

namespace field = types::field;

// ---- a member of the JSON record from the model

template <class D, class M>
void assign(std::optional<D>& d, const M& m) {
  d = m;
}
// The gain goes out as its text.
void assign(std::optional<std::string>& d, std::uint8_t code) { d = INT2GAIN(code); }

// Writes `m` into `d` when the form (API or settings document) carries it.
template <class D, class M>
void putMember(field::Both, bool, std::optional<D>& d, const M& m, float) {
  assign(d, m);
}
template <class D, class M>
void putMember(field::RequestForm, bool request, std::optional<D>& d, const M& m, float) {
  if (request) assign(d, m);
}
template <class D, class M>
void putMember(field::FileForm, bool request, std::optional<D>& d, const M& m, float) {
  if (!request) assign(d, m);
}
template <class D, class M>
void putMember(field::Neither, bool, std::optional<D>&, const M&, float) {}
// The API form's current: the voltage over the effective resistance.
void putMember(field::Current, bool request, std::optional<float>& d, float volts, float r) {
  // Example: 2 V over an R of 20000 Ohm gives 0.0001 A. The settings document gets no current.
  if (request) d = volts / r;
}

// ---- a member of a record applied to the model

template <class D, class M>
helpers::Error applyMember(field::Skip, const std::optional<D>&, M&, LoadedChannelUnit&, const dto::ChannelUnit&) {
  // These three tags write nothing at this step; applyResistors, reached through the Resistors
  // tag, reads the four resistor members from the record itself.
  return {};
}
template <class D, class M>
helpers::Error applyMember(field::Later, const std::optional<D>&, M&, LoadedChannelUnit&, const dto::ChannelUnit&) {
  return {};
}
template <class D, class M>
helpers::Error applyMember(field::WithResistors, const std::optional<D>&, M&, LoadedChannelUnit&,
                           const dto::ChannelUnit&) {
  return {};
}
template <class D, class M>
helpers::Error applyMember(field::Plain, const std::optional<D>& v, M& m, LoadedChannelUnit&, const dto::ChannelUnit&) {
  if (v) m = *v;
  return {};
}
template <class D, class M>
helpers::Error applyMember(field::Range rule, const std::optional<D>& v, M& m, LoadedChannelUnit&,
                           const dto::ChannelUnit&) {
  if (!v) return {};
  // NaN compares false with both bounds and is refused.
  const auto x = static_cast<double>(*v);
  // The value is compared as a double, so float and integer members share one rule with inclusive
  // bounds.
  if (!(x >= rule.lo && x <= rule.hi)) return helpers::Error(rule.error);
  m = *v;
  return {};
}
helpers::Error applyMember(field::Status, const std::optional<std::uint8_t>& v, std::uint8_t& m, LoadedChannelUnit&,
                           const dto::ChannelUnit&) {
  // An unaccepted code is dropped without an error, unlike a Range refusal.
  if (v && IsAcceptedStatus(*v)) m = *v;
  return {};
}
helpers::Error applyMember(field::Gain, const std::optional<std::string>& v, std::uint8_t& m, LoadedChannelUnit&,
                           const dto::ChannelUnit&) {
  if (!v) return {};
  // A refused text still sets the fallback gain before the failure is reported.
  const auto [code, err] = GAIN2INT(*v);
  // Example: "300" stores code 3 (gain 1) and returns the bounds error, which ends apply at this
  // member.
  m = code;
  return err;
}
template <class D, class M>
helpers::Error applyMember(field::Resistors, const std::optional<D>&, M&, LoadedChannelUnit& f,
                           const dto::ChannelUnit& rec) {
  return applyResistors(f, rec);
}

// ---- a board setting from the model

template <class M>
M fromModel(field::Copy, const LoadedChannelUnit&, M m, float) {
  return m;
}
// Sign is -1 for an inverted channel, so the board gets the negated value.
float fromModel(field::Signed, const LoadedChannelUnit&, float m, float sign) { return m * sign; }
float fromModel(field::Trigger, const LoadedChannelUnit& c, float level, float) {
  // Example: a gain of 2, a level of 0.5 and an offset of 0.1 send 1.1.
  const float scaled = c.TriggerGain * level;  // product first, then the offset
  return scaled + c.TriggerOffset;
}

}  // namespace

ChangeCount& ChannelChanges() {
  static ChangeCount count;
  return count;
}

bool IsAcceptedStatus(std::uint8_t code) {
  return std::find(kAcceptedStatus.begin(), kAcceptedStatus.end(), code) != kAcceptedStatus.end();
}

std::uint32_t Rank(std::uint8_t mcuId, std::uint8_t cuId) {
  // Twelve units per rack. Examples: mcu 1, cu 5 gives 5; mcu 2, cu 1 gives 13; mcu 0 gives 255 *
  // 12 + cu = 3060 + cu.
  const auto rack = static_cast<std::uint8_t>(mcuId - 1);  // wraps: rack 0 -> 255
  return static_cast<std::uint32_t>(rack) * 12u + static_cast<std::uint32_t>(cuId);
}

float EffectiveResistance(float rb, float rc, float rs, float rp) {
  // With a parallel resistor, R = rb + rc + rs * (rp + rb + rc) / rp. Example: rb 1000, rc 0, rs
  // 100, rp 100 gives 1100 * 1 + 1000 = 2100. Without one, the three add in series.
  if (rp > 0.0f) {
    const float sum = rp + (rb + rc);
    const float ratio = rs / rp;
    const float prod = sum * ratio;
    const float withRb = prod + rb;
    return withRb + rc;
  }
  const float sum = rb + rc;
  return sum + rs;
}

// The last test refuses an R so small that the largest current, 10 V / R, overflows to infinity.
bool IsUsableResistance(float r) { return std::isfinite(r) && r > 0.0f && std::isfinite(kMaxBiasV / r); }

std::pair<std::uint8_t, helpers::Error> GAIN2INT(std::string_view text) {
  std::string_view s = text;
  // A leading "+" is part of a decimal number; a second sign is not.
  if (s.size() > 1 && s.front() == '+' && s[1] != '+' && s[1] != '-') s.remove_prefix(1);
  double g = 0;
  const char* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, g);
  if (s.empty() || ec != std::errc() || ptr != end) {
    return {kGainFallback, helpers::Error(kGainConvertError)};
  }
  // NaN compares false with both bounds; it is refused like any other gain
  // outside them.
  if (!(g >= 0.125 && g <= 128.0)) {
    return {kGainFallback, helpers::Error(kGainBoundsError)};
  }
  // Rounds down to a power of two. Examples: g 1 gives floor(log2 8) = 3; 0.125 gives 0; 128 gives
  // 10; 3 gives floor(4.58) = 4, which is gain 2.
  const auto code = helpers::FloatToInt<std::uint8_t>(std::floor(std::log2(8.0 * g)));
  if (!code || *code > 10) return {kGainFallback, helpers::Error(kGainBoundsError)};
  return {*code, {}};
}

std::string INT2GAIN(std::uint8_t code) {
  static const std::array<const char*, 11> kTexts = {"0.125", "0.25", "0.5", "1",  "2",  "4",
                                                     "8",     "16",   "32",  "64", "128"};
  // Codes above 10 read as "128".
  return kTexts[std::min<std::size_t>(code, 10)];
}

LoadedChannelUnit DefaultChannel(std::uint8_t mcuId, std::uint8_t cuId) {
  // Every other field keeps the default of LoadedChannelUnit.
  LoadedChannelUnit c;
  c.McuID = mcuId;
  c.CuID = cuId;
  return c;
}

ChannelUnitUpdate ToUpdateMessage(const LoadedChannelUnit& c) {
  const float sign = c.Inverted ? -1.0f : 1.0f;
  ChannelUnitUpdate u;
#define QUILLON_FIELD_FROM_MODEL(member, type, settingsOffset, dataOffset, model, how, ...) \
  u.member = fromModel(how, c, c.model, sign);
  // Expands to one assignment per wire field, and each field's tag picks its fromModel overload.
  QUILLON_CHANNEL_WIRE(QUILLON_FIELD_FROM_MODEL, QUILLON_FIELD_NONE)
#undef QUILLON_FIELD_FROM_MODEL
  return u;
}

// ---------------------------------------------------------------- ChannelUnit

ChannelUnit::ChannelUnit(std::uint8_t mcuId, std::uint8_t cuId) : f_(DefaultChannel(mcuId, cuId)) {}

// Takes the record as given: no checks and no change count.
ChannelUnit::ChannelUnit(const LoadedChannelUnit& fields) : f_(fields) {}

std::uint32_t ChannelUnit::GetRank() const {
  std::shared_lock lock(mu_);
  return Rank(f_.McuID, f_.CuID);
}

std::pair<std::uint8_t, std::uint8_t> ChannelUnit::GetID() const {
  std::shared_lock lock(mu_);
  return {f_.McuID, f_.CuID};
}

LoadedChannelUnit ChannelUnit::Load() const {
  std::shared_lock lock(mu_);
  return f_;
}

float ChannelUnit::ConvertFactor() const {
  std::shared_lock lock(mu_);
  return f_.ConvertFactor();
}

ChannelUnitUpdate ChannelUnit::ToUpdateMessage() const {
  std::shared_lock lock(mu_);
  return shared::ToUpdateMessage(f_);
}

void ChannelUnit::StartDelayedIV(float start, float stop, float step, std::uint32_t timeMs) {
  std::unique_lock lock(mu_);
  ChangeCounter counter(f_);
  // The arguments are currents and are stored as voltages. Example: 1e-6 A at R 20000 stores 0.02
  // V. The time goes in 10 ms sequences, so 250 ms stores 25 and anything under 10 ms stores 0.
  const float r = f_.ConvertFactor();
  f_.BiasVStart = start * r;
  f_.BiasVStop = stop * r;
  f_.BiasVStep = r * step;
  f_.BiasSweepT = timeMs / 10u;
  f_.CuStatus = 10;
}

void ChannelUnit::SetStatus(std::uint8_t code) {
  // Refused codes return before the lock is taken, with nothing changed and nothing counted.
  if (!IsAcceptedStatus(code)) return;
  std::unique_lock lock(mu_);
  ChangeCounter counter(f_);
  f_.CuStatus = code;
}

std::uint8_t ChannelUnit::GetStatus() const {
  std::shared_lock lock(mu_);
  return f_.CuStatus;
}

void ChannelUnit::SetPowered(bool on) {
  std::unique_lock lock(mu_);
  ChangeCounter counter(f_);
  f_.Powered = on;
}

bool ChannelUnit::IsPowered() const {
  std::shared_lock lock(mu_);
  return f_.Powered;
}

bool ChannelUnit::IsInverted() const {
  std::shared_lock lock(mu_);
  return f_.Inverted;
}

void ChannelUnit::SetFirmware(std::uint8_t major, std::uint8_t minor) {
  std::unique_lock lock(mu_);
  ChangeCounter counter(f_);
  f_.Major = major;
  f_.Minor = minor;
}

std::pair<std::uint8_t, std::uint8_t> ChannelUnit::GetFirmware() const {
  std::shared_lock lock(mu_);
  return {f_.Major, f_.Minor};
}

void ChannelUnit::EnableDebug(bool on) {
  std::unique_lock lock(mu_);
  ChangeCounter counter(f_);
  f_.Debug = on;
}

bool ChannelUnit::IsDebug() const {
  std::shared_lock lock(mu_);
  return f_.Debug;
}

helpers::Error ChannelUnit::SetPgaGain(std::string_view text) {
  // Unlike the Gain field rule, a refused text leaves the stored gain as it was.
  const auto [code, err] = GAIN2INT(text);
  if (err) return err;
  std::unique_lock lock(mu_);
  ChangeCounter counter(f_);
  f_.PgaGain = code;
  return {};
}

dto::ChannelUnit ChannelUnit::GetRequest() const {
  std::shared_lock lock(mu_);
  return form(true);
}

dto::ChannelUnit ChannelUnit::GetFile() const {
  std::shared_lock lock(mu_);
  return form(false);
}

dto::ChannelUnit ChannelUnit::form(bool request) const {
  // R is computed once per form and used for every current member.
  const float r = f_.ConvertFactor();
  dto::ChannelUnit d;
// One putMember call per JSON field; the field's "written" tag picks the overload.
#define QUILLON_FIELD_PUT(member, key, type, model, written, ...) putMember(written, request, d.member, f_.model, r);
  QUILLON_CHANNEL_JSON(QUILLON_FIELD_PUT)
#undef QUILLON_FIELD_PUT
  return d;
}

helpers::Error ChannelUnit::apply(const dto::ChannelUnit& rec, bool request) {
#define QUILLON_FIELD_APPLY(member, key, type, model, written, fromRequest, fromFile, ...) \
  if (helpers::Error e = request ? applyMember(fromRequest, rec.member, f_.model, f_, rec) \
                                 : applyMember(fromFile, rec.member, f_.model, f_, rec)) { \
    return e;                                                                              \
  }
  // Members are applied in list order. The first error returns at once; members applied before it
  // stay, and the caller's ChangeCounter still counts them.
  QUILLON_CHANNEL_JSON(QUILLON_FIELD_APPLY)
#undef QUILLON_FIELD_APPLY
  return {};
}

helpers::Error ChannelUnit::ParseRequest(const dto::ChannelUnit& rec) {
  std::unique_lock lock(mu_);
  ChangeCounter counter(f_);
  // "mcuId" and "cuId" never move a channel through the API.
  if (helpers::Error e = apply(rec, true)) return e;
  // Checked after apply, so the members apply stored stay even when this refuses.
  if (rec.BiasSweepT) {
    if (*rec.BiasSweepT == 0) return helpers::Error("bias sweep time has to be at least 1");
    f_.BiasSweepT = *rec.BiasSweepT;
  }

  // Currents are checked against the resistors as they stand now.
  const float r = f_.ConvertFactor();
  // R comes from the resistors after apply, so new resistors in the same request are used.
  // Example: R 20000 gives imax 0.0005 A.
  const float imax = kMaxBiasV / r;
  if (rec.BiasI) {
    if (!inCurrentRange(*rec.BiasI, imax)) return currentRangeError("biasI", imax);
    f_.BiasV = *rec.BiasI * r;
  }
  // The sweep is built in locals, so a refused combination leaves the stored start, stop and step
  // as they were.
  float start = f_.BiasVStart;
  float stop = f_.BiasVStop;
  float step = f_.BiasVStep;
  if (rec.BiasIStart) {
    if (!inCurrentRange(*rec.BiasIStart, imax)) return currentRangeError("biasIStart", imax);
    start = *rec.BiasIStart * r;
  }
  if (rec.BiasIStop) {
    if (!inCurrentRange(*rec.BiasIStop, imax)) return currentRangeError("biasIStop", imax);
    stop = *rec.BiasIStop * r;
  }
  if (rec.BiasIStep) {
    if (!inCurrentRange(*rec.BiasIStep, imax)) return currentRangeError("biasIStep", imax);
    step = *rec.BiasIStep * r;
  }
  // Checked on every call, so a sweep made invalid elsewhere is reported too.
  const float span = stop - start;
  // Examples: start 0 V, stop 1 V, step 2 V fails because the step is larger than the span; start
  // equal to stop fails; a NaN fails.
  if (!(start < stop && step <= span)) {
    // The message shows currents again, so each voltage is divided back by R.
    const float is = start / r;
    const float ie = stop / r;
    const float ip = step / r;
    return helpers::Error("IV Sweep with range settings Start: " + helpers::json::FormatGo32(is) +
                          " , Stop: " + helpers::json::FormatGo32(ie) + " and Step: " + helpers::json::FormatGo32(ip) +
                          " is invalid.");
  }
  f_.BiasVStart = start;
  f_.BiasVStop = stop;
  f_.BiasVStep = step;
  return {};
}

helpers::Error ChannelUnit::ParseFile(const dto::ChannelUnit& rec) {
  std::unique_lock lock(mu_);
  ChangeCounter counter(f_);
  return apply(rec, false);
}

// ---------------------------------------------------------------- Channels

helpers::Error Channels::AddChannel(std::uint8_t mcuId, std::uint8_t cuId) {
  // Only cuId is range-checked; any mcuId is taken.
  if (cuId == 0 || cuId > 12) return helpers::Error("channel id has to be between 1 and 12");
  const std::uint32_t rank = Rank(mcuId, cuId);
  std::unique_lock lock(mu_);
  // A second channel at the same rank is refused.
  if (m_.count(rank) != 0) return helpers::Error("channel already exists");
  m_.emplace(rank, std::make_shared<ChannelUnit>(mcuId, cuId));
  CountChange();
  return {};
}

helpers::Error Channels::SetDebugChannel(std::optional<std::uint32_t> rank) {
  // Works on a copy of the map and locks each channel on its own. All debug flags are cleared
  // first, so an unknown rank leaves no channel in debug and returns the error.
  const Map all = All();
  for (const auto& [r, ch] : all) ch->EnableDebug(false);
  if (!rank) return {};
  const auto it = all.find(*rank);
  if (it == all.end()) return helpers::Error("channel doesnt exist");
  it->second->EnableDebug(true);
  return {};
}

std::shared_ptr<ChannelUnit> Channels::Get(std::uint32_t rank) const {
  std::shared_lock lock(mu_);
  const auto it = m_.find(rank);
  return it == m_.end() ? nullptr : it->second;
}

Channels::Map Channels::All() const {
  std::shared_lock lock(mu_);
  // A copy of the map; the channels it points to are shared with the registry, not copied.
  return m_;
}

std::size_t Channels::Size() const {
  std::shared_lock lock(mu_);
  return m_.size();
}

void Channels::Clear() {
  std::unique_lock lock(mu_);
  m_.clear();
  CountChange();
}

dto::ChannelUnitMap Channels::GetRequest() const {
  dto::ChannelUnitMap out;
  // Each channel is read under its own lock, so records can come from different moments.
  for (const auto& [rank, ch] : All()) out.emplace(rank, ch->GetRequest());
  return out;
}

helpers::Result<std::shared_ptr<const std::string>> Channels::RequestJSON() const {
  // The change counter goes with a builder of the API map to requestJSON_, which produces the
  // shared JSON text.
  return requestJSON_.Get(ChannelChanges(), [this] { return GetRequest(); });
}

dto::ChannelUnitMap Channels::GetFile() const {
  dto::ChannelUnitMap out;
  for (const auto& [rank, ch] : All()) out.emplace(rank, ch->GetFile());
  return out;
}

helpers::Error Channels::ParseRequest(const dto::ChannelUnitMap& records) {
  // Every rank is looked up before any channel changes, so an unknown rank fails with nothing
  // applied. A channel that fails later leaves the channels before it changed.
  std::vector<std::pair<std::shared_ptr<ChannelUnit>, const dto::ChannelUnit*>> targets;
  targets.reserve(records.size());
  {
    std::shared_lock lock(mu_);
    for (const auto& [rank, rec] : records) {
      const auto it = m_.find(rank);
      if (it == m_.end()) return helpers::Error("channel doesnt exist");
      targets.emplace_back(it->second, &rec);
    }
  }
  for (const auto& [ch, rec] : targets) {
    if (helpers::Error e = ch->ParseRequest(*rec)) return e;
  }
  return {};
}

helpers::Error Channels::ParseFile(const dto::ChannelUnitMap& records) {
  for (const auto& [key, rec] : records) {
    if (!rec.McuId || !rec.CuId) {
      helpers::LogError("channel record without mcuId or cuId skipped", {{"key", key}});
      continue;
    }
    // Each record starts from a fresh default channel, so members it lacks are not inherited from
    // a channel already at that rank.
    auto ch = std::make_shared<ChannelUnit>(*rec.McuId, *rec.CuId);
    // A record the channel refuses part-way still leaves the channel with
    // what was applied before the refusal; the refusal is logged.
    if (helpers::Error e = ch->ParseFile(rec)) {
      helpers::LogError("channel record refused in part", {{"key", key}, {"error", e.Text()}});
    }
    // Unlike AddChannel, this path checks no cuId range, and an existing channel at the rank is
    // replaced.
    const std::uint32_t rank = Rank(*rec.McuId, *rec.CuId);
    std::unique_lock lock(mu_);
    m_.insert_or_assign(rank, std::move(ch));
    CountChange();
  }
  // Always succeeds; skipped and refused records are only logged.
  return {};
}

}  // namespace shared
