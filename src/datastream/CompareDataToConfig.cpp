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

}  // namespace

std::pair<bool, std::string> CompareDataToConfig(const shared::LoadedChannelUnit& c,
                                                 const types::UDPChannelUnitRcv& r) {
  const float s = c.Inverted ? -1.0f : 1.0f;

  if (!(r.Status == c.CuStatus || r.Status == types::custatus::Latch ||
        (c.CuStatus == types::custatus::DelayedIv && r.Status == types::custatus::Iv))) {
    return Mismatch("status", r, Dec(r.Status), Dec(c.CuStatus), " (or 1, or 2 if CuStatus is 10)");
  }
  if (r.Prescale != c.Prescale) return Mismatch("prescale", r, Dec(r.Prescale), Dec(c.Prescale));
  if (r.PgaGain != c.PgaGain) return Mismatch("pga gain", r, Dec(r.PgaGain), Dec(c.PgaGain));

  const float product = c.TriggerGain * c.TriggerV;
  const float trigger = product + c.TriggerOffset;
  if (!(r.TriggerV == trigger)) return Mismatch("trigger voltage", r, Fix(r.TriggerV), Fix(trigger));

  const float bias = c.BiasV * s;
  if (!(r.BiasV == bias || r.Status != types::custatus::Normal)) {
    return Mismatch("bias voltage", r, Fix(r.BiasV), Fix(bias), " (or status should be 1)");
  }
  if (!(r.LatchV == c.LatchV)) return Mismatch("latch V", r, Fix(r.LatchV), Fix(c.LatchV));
  if (!(r.LatchFLow == c.LatchFLow)) return Mismatch("latch F Low", r, Fix(r.LatchFLow), Fix(c.LatchFLow));
  if (!(r.LatchFHigh == c.LatchFHigh)) return Mismatch("latch F High", r, Fix(r.LatchFHigh), Fix(c.LatchFHigh));
  if (r.UnlatchT != c.UnlatchT) return Mismatch("unlatch T", r, Dec(r.UnlatchT), Dec(c.UnlatchT));

  const float start = c.BiasVStart * s;
  if (!Near(r.BiasVStart, start)) return Mismatch("bias V Start", r, Fix(r.BiasVStart), Fix(start));
  const float stop = c.BiasVStop * s;
  if (!Near(r.BiasVStop, stop)) return Mismatch("bias V Stop", r, Fix(r.BiasVStop), Fix(stop));
  const float step = c.BiasVStep * s;
  if (!Near(r.BiasVStep, step)) return Mismatch("bias V Step", r, Fix(r.BiasVStep), Fix(step));

  if (r.BiasSweepT != c.BiasSweepT) return Mismatch("bias sweep T", r, Dec(r.BiasSweepT), Dec(c.BiasSweepT));
  return {true, std::string()};
}

}  // namespace datastream
