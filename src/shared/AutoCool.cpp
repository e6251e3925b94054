/*
 * Converts the cooldown section between its stored durations and its JSON form in hours and
 * minutes. GetConfig and Snapshot read under the shared lock, and ParseConfig writes under the
 * exclusive one. A reader therefore sees either none or all of one update.
 */
#include "shared/AutoCool.hpp"

#include <cmath>
#include <mutex>

#include "helpers/Numeric.hpp"
#include "shared/KeptJSON.hpp"

namespace shared {

namespace {

constexpr std::int64_t kNsPerMinute = 60'000'000'000;
constexpr std::int64_t kNsPerHour = 3'600'000'000'000;

}  // namespace

double DurationToHours(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  // Whole hours plus the rest, so long spans keep their precision.
  return static_cast<double>(ns / kNsPerHour) + static_cast<double>(ns % kNsPerHour) / 3.6e12;
}

double DurationToMinutes2(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  // Splitting at whole minutes keeps precision; e.g. 2 min 0.123 s gives 2 + 1.23e8/6e10 =
  // 2.00205, and 200.205 rounds to 200, so 2.0.
  const double minutes = static_cast<double>(ns / kNsPerMinute) + static_cast<double>(ns % kNsPerMinute) / 6e10;
  return std::round(minutes * 100) / 100;
}

std::chrono::nanoseconds HoursToDuration(double hours) {
  // The product is cut to whole nanoseconds; e.g. 5 hours gives 5 * 3.6e12 = 1.8e13 ns.
  return std::chrono::nanoseconds(helpers::FloatToIntClamped<std::int64_t>(hours * 3.6e12));
}

std::chrono::nanoseconds MinutesToDuration(double minutes) {
  // e.g. 2.5 minutes gives 2.5 * 6e10 = 1.5e11 ns.
  return std::chrono::nanoseconds(helpers::FloatToIntClamped<std::int64_t>(minutes * 6e10));
}

// CompressorPort and MainPort are not copied, so they never reach the JSON form.
dto::AutoCool AutoCool::GetConfig() const {
  std::shared_lock lock(mu_);
  dto::AutoCool out;
  out.TemperatureOverride = v_.TemperatureOverride;
  out.TemperatureOverrideTimeHours = DurationToHours(v_.TemperatureOverrideTime);
  out.BaseTemperature = v_.BaseTemperature;
  out.BackingPumpDelayMinutes = DurationToMinutes2(v_.BackingPumpDelay);
  out.TurboDelayMinutes = DurationToMinutes2(v_.TurboDelay);
  out.DelayBallastValveMinutes = DurationToMinutes2(v_.BallastValveDelay);
  out.TimeToReachVacuumMinutes = DurationToMinutes2(v_.TimeToReachVacuum);
  out.TargetPumpRps = v_.TargetPumpRps;
  out.PressureOverride = v_.PressureOverride;
  out.PressureOverrideTimeMinutes = DurationToMinutes2(v_.PressureOverrideTime);
  out.TargetPressure = v_.TargetPressure;
  out.CompressorType = v_.CompressorType;
  out.MainType = v_.MainType;
  out.CompressorIp = v_.CompressorIp;
  out.MainIp = v_.MainIp;
  return out;
}

void AutoCool::ParseConfig(const dto::AutoCool& in) {
  std::unique_lock lock(mu_);
  // This call runs once on every ParseConfig, whether or not any member is present.
  SectionChanges().Count();
  // Each member is applied only when present; an absent one keeps its current value, so a partial
  // update leaves the rest untouched.
  if (in.TemperatureOverride) v_.TemperatureOverride = *in.TemperatureOverride;
  if (in.TemperatureOverrideTimeHours) v_.TemperatureOverrideTime = HoursToDuration(*in.TemperatureOverrideTimeHours);
  if (in.BaseTemperature) v_.BaseTemperature = *in.BaseTemperature;
  if (in.BackingPumpDelayMinutes) v_.BackingPumpDelay = MinutesToDuration(*in.BackingPumpDelayMinutes);
  if (in.TurboDelayMinutes) v_.TurboDelay = MinutesToDuration(*in.TurboDelayMinutes);
  if (in.DelayBallastValveMinutes) v_.BallastValveDelay = MinutesToDuration(*in.DelayBallastValveMinutes);
  if (in.TimeToReachVacuumMinutes) v_.TimeToReachVacuum = MinutesToDuration(*in.TimeToReachVacuumMinutes);
  if (in.TargetPumpRps) v_.TargetPumpRps = *in.TargetPumpRps;
  if (in.PressureOverride) v_.PressureOverride = *in.PressureOverride;
  if (in.PressureOverrideTimeMinutes) v_.PressureOverrideTime = MinutesToDuration(*in.PressureOverrideTimeMinutes);
  if (in.TargetPressure) v_.TargetPressure = *in.TargetPressure;
  if (in.CompressorType) v_.CompressorType = *in.CompressorType;
  if (in.MainType) v_.MainType = *in.MainType;
  if (in.CompressorIp) v_.CompressorIp = *in.CompressorIp;
  if (in.MainIp) v_.MainIp = *in.MainIp;
}

AutoCoolValues AutoCool::Snapshot() const {
  std::shared_lock lock(mu_);
  // Returns a copy, so the caller can read it after the lock is released.
  return v_;
}

}  // namespace shared
