#include "datastream/CompareDataToConfig.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace datastream {

namespace {

// "%d" of the messages.
std::string Dec(std::uint32_t v) { return std::to_string(v); }

// "%f" of the messages: six decimals of the 32-bit value; non-finite values
// as "NaN", "+Inf", "-Inf".
std::string Fix(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];  // the largest float prints 39 integer digits
  const int n = std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(v));
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// `what` + " of channel <mcu> <cu> is <got> but should be <want>" + `tail`.
std::pair<bool, std::string> Mismatch(const char* what, const types::UDPChannelUnitRcv& r, const std::string& got,
                                      const std::string& want, const char* tail = "") {
  std::string m = what;
  m += " of channel ";
  m += Dec(r.McuId);
  m += ' ';
  m += Dec(r.CuId);
  m += " is ";
  m += got;
  m += " but should be ";
  m += want;
  m += tail;
  return {false, std::move(m)};
}

// |reported − expected| ≤ 0.000001, the difference formed in 32 bits and
// compared in double precision; NaN never passes.
bool Near(float reported, float expected) {
  const float diff = reported - expected;
  return std::fabs(static_cast<double>(diff)) <= 0.000001;
}

namespace field = types::field;

std::string Text(std::uint8_t v) { return Dec(v); }
std::string Text(std::uint32_t v) { return Dec(v); }
std::string Text(float v) { return Fix(v); }

// Whether the board's `got` passes against the setting `want` it was sent
// (the whole records give the status for the checks that depend on it).
template <class T>
bool Passes(field::Unchecked, T, T, const types::UDPChannelUnitRcv&, const shared::ChannelUnitUpdate&) {
  return true;
}
template <class T>
bool Passes(field::Equal, T got, T want, const types::UDPChannelUnitRcv&, const shared::ChannelUnitUpdate&) {
  return got == want;
}
bool Passes(field::StatusCheck, std::uint8_t got, std::uint8_t want, const types::UDPChannelUnitRcv&,
            const shared::ChannelUnitUpdate&) {
  return got == want || got == types::custatus::Latch ||
         (want == types::custatus::DelayedIv && got == types::custatus::Iv);
}
bool Passes(field::BiasWhileNormal, float got, float want, const types::UDPChannelUnitRcv& r,
            const shared::ChannelUnitUpdate&) {
  return got == want || r.Status != types::custatus::Normal;
}
bool Passes(field::Near, float got, float want, const types::UDPChannelUnitRcv&, const shared::ChannelUnitUpdate&) {
  return Near(got, want);
}

// What a mismatch message adds after the expected value.
template <class Check>
const char* Tail(Check) {
  return "";
}
const char* Tail(field::StatusCheck) { return " (or 1, or 2 if CuStatus is 10)"; }
const char* Tail(field::BiasWhileNormal) { return " (or status should be 1)"; }

}  // namespace

std::pair<bool, std::string> CompareDataToConfig(const shared::LoadedChannelUnit& c,
                                                 const types::UDPChannelUnitRcv& r) {
  // What the board was sent, and so should report.
  const shared::ChannelUnitUpdate want = shared::ToUpdateMessage(c);
#define QUILLON_FIELD_CHECK(member, type, settingsOffset, dataOffset, model, how, check, name) \
  if (!Passes(check, r.member, want.member, r, want)) {                                        \
    return Mismatch(name, r, Text(r.member), Text(want.member), Tail(check));                  \
  }
  QUILLON_CHANNEL_WIRE(QUILLON_FIELD_CHECK, QUILLON_FIELD_NONE)
#undef QUILLON_FIELD_CHECK
  return {true, std::string()};
}

}  // namespace datastream
