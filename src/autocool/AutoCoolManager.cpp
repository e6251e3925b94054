/*
 * Drives an automatic cooldown through a compressor driver and a main pump driver, and reports its
 * progress. The factory functions pick a driver by a type string and build the manager from a
 * settings snapshot. StartCooldown hands run to a separate task. That task either pumps a warm
 * system down and turns the compressor on, or, with the compressor on and the system cold, waits
 * for the base temperature and completes both devices. Progress (Status, StepTime, Error) lives
 * under statusMu; running, the stop signal and the done signal live under mu; Turnoff closes stop,
 * waits for done, then resets the devices.
 */
#include "autocool/AutoCoolManager.hpp"

#include <cmath>
#include <cstdio>
#include <exception>
#include <utility>

#include "autocool/devices/compressors/AttoCube.hpp"
#include "autocool/devices/compressors/CNA11.hpp"
#include "autocool/devices/compressors/F20.hpp"
#include "autocool/devices/pumps/Edwards.hpp"
#include "autocool/devices/pumps/Tolva.hpp"
#include "helpers/Log.hpp"
#include "helpers/LogLimiter.hpp"
#include "helpers/SafeGo.hpp"

namespace autocool {

using ::helpers::Error;

namespace {

// Returned when the stop signal ends any wait of the warm sequence or the vacuum step;
// kColdCanceled is the same for the cold wait.
constexpr std::string_view kWarmCanceled = "cooldown seems to be canceled";
constexpr std::string_view kColdCanceled = "cooldown canceled";

// A driver must not be able to take the manager down: whatever it throws
// becomes the failure of the operation.
template <class F>
Error Guard(F&& f) {
  try {
    return f();
  } catch (const std::exception& ex) {
    return ::helpers::Error("device driver failed", ::helpers::Error(ex.what()));
  } catch (...) {
    return ::helpers::Error("device driver failed");
  }
}

// Like Guard, but for readings: a thrown exception gives a default-constructed value (false, 0.0)
// with the error.
template <class T, class F>
Reading<T> GuardReading(F&& f) {
  try {
    return f();
  } catch (const std::exception& ex) {
    return {T{}, ::helpers::Error("device driver failed", ::helpers::Error(ex.what()))};
  } catch (...) {
    return {T{}, ::helpers::Error("device driver failed")};
  }
}

// Expects a format with exactly two double conversions; text beyond 255 bytes is cut off by
// snprintf.
std::string Format(const char* fmt, double a, double b) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

// Runs `f` when the scope ends, by any path.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace

::helpers::Result<std::shared_ptr<Compressor>> NewCompressorDriver(std::string_view kind, std::string_view address,
                                                                   std::int64_t port) {
  if (kind == "F20") {
    auto d = compressors::NewF20(address, port);
    if (!d) return d.Err();
    return std::shared_ptr<Compressor>(*d);
  }
  if (kind == "CNA11") {
    auto d = compressors::NewCNA11(address, port);
    if (!d) return d.Err();
    return std::shared_ptr<Compressor>(*d);
  }
  // The AttoCube driver takes no port: the port argument is ignored and an empty string is passed
  // instead.
  if (kind == "AttoCube") {
    auto d = compressors::NewAttoCube(address, "");
    if (!d) return d.Err();
    return std::shared_ptr<Compressor>(*d);
  }
  return ::helpers::Error("unknown compressor type: " + std::string(kind));
}

::helpers::Result<std::shared_ptr<Main>> NewMainDriver(std::string_view kind, std::string_view address,
                                                       std::int64_t port) {
  if (kind == "Tolva") {
    auto d = pumps::NewTolva(address, port);
    if (!d) return d.Err();
    return std::shared_ptr<Main>(*d);
  }
  if (kind == "Edwards") {
    auto d = pumps::NewEdwards(address, port);
    if (!d) return d.Err();
    return std::shared_ptr<Main>(*d);
  }
  return ::helpers::Error("unknown main type: " + std::string(kind));
}

std::shared_ptr<AutoCoolManager> NewAutoCoolManagerFromSettings(std::shared_ptr<shared::AutoCool> settings) {
  const shared::AutoCoolValues v = settings->Snapshot();
  std::shared_ptr<Compressor> compressor;
  std::shared_ptr<Main> main;
  // An empty address means no device of that kind; a driver that fails to build is only logged,
  // and the pointer stays null.
  if (!v.CompressorIp.empty()) {
    auto d = NewCompressorDriver(v.CompressorType, v.CompressorIp, v.CompressorPort);
    if (d) {
      compressor = *d;
    } else {
      ::helpers::LogWarn("failed to create compressor", {{"error", d.Err().Text()}});
    }
  }
  if (!v.MainIp.empty()) {
    auto d = NewMainDriver(v.MainType, v.MainIp, v.MainPort);
    if (d) {
      main = *d;
    } else {
      ::helpers::LogWarn("failed to create main pump", {{"error", d.Err().Text()}});
    }
  }
  // The manager is built even with null drivers; StartCooldown, reset and Vent then return
  // kDevicesNotConfigured.
  return std::make_shared<AutoCoolManager>(std::move(settings), std::move(compressor), std::move(main));
}

// With no clock given the system clock is used, so StepTime starts counting from construction.
AutoCoolManager::AutoCoolManager(std::shared_ptr<shared::AutoCool> settings,
                                 std::shared_ptr<autocool::Compressor> compressor, std::shared_ptr<autocool::Main> main,
                                 std::shared_ptr<::helpers::Clock> clock)
    : Settings(std::move(settings)),
      Compressor(std::move(compressor)),
      Main(std::move(main)),
      clock_(clock ? std::move(clock) : ::helpers::SystemClock()),
      startingTime(clock_->Now()) {}

void AutoCoolManager::SetTempProvider(std::function<double()> provider) {
  std::lock_guard lock(mu);
  TempProvider = std::move(provider);
}

bool AutoCoolManager::IsRunning() {
  std::lock_guard lock(mu);
  return running;
}

// The provider is copied under mu and called outside it, so a slow or blocking provider never
// holds the lock.
double AutoCoolManager::temperature() {
  std::function<double()> provider;
  {
    std::lock_guard lock(mu);
    provider = TempProvider;
  }
  if (!provider) return kNoSourceTemperature;
  try {
    // Non-finite values and exceptions both become 0, which every caller checks as an unreadable
    // temperature.
    const double t = provider();
    return std::isfinite(t) ? t : 0;  // 0: no temperature available
  } catch (...) {
    return 0;
  }
}

// Each new status restarts the step clock, so StepTime always counts seconds spent in the current
// step.
void AutoCoolManager::announce(std::string_view status) {
  std::unique_lock lock(statusMu);
  Status = status;
  StepTime = 0;
  startingTime = clock_->Now();
}

void AutoCoolManager::refreshStepTime() {
  const std::chrono::nanoseconds now = clock_->Now();
  std::unique_lock lock(statusMu);
  // Whole seconds, truncated: 2.9 s after the announcement gives 2.
  StepTime = std::chrono::duration_cast<std::chrono::seconds>(now - startingTime).count();
}

AutoCoolManager::Waited AutoCoolManager::wait(std::chrono::nanoseconds d, bool refresh, Signal& stop) {
  if (stop.Closed()) return Waited::Stopped;
  // A zero or negative duration elapses at once, after the stop check only.
  if (d <= std::chrono::nanoseconds::zero()) return Waited::Elapsed;
  const std::chrono::nanoseconds start = clock_->Now();
  const std::chrono::nanoseconds deadline = ::helpers::AddSaturated(start, d);
  // Without refresh StepTime stays as it was until the deadline.
  if (!refresh) return sleepUntil(deadline, stop) ? Waited::Elapsed : Waited::Stopped;
  // With refresh the sleep is cut into kRefresh slices from start, refreshing StepTime after each,
  // and the last slice ends exactly at the deadline.
  std::chrono::nanoseconds tick = ::helpers::AddSaturated(start, kRefresh);
  for (;;) {
    const std::chrono::nanoseconds until = tick < deadline ? tick : deadline;
    if (!sleepUntil(until, stop)) return Waited::Stopped;
    refreshStepTime();
    if (until >= deadline) return Waited::Elapsed;
    // The next refresh after now; ticks that already passed are skipped.
    const auto ticks = (clock_->Now() - start) / kRefresh + 1;
    // Worked example with a refresh period of 1 s: after 3.4 s, ticks is 3 + 1 = 4 and the next
    // wake is start + 4 s, even if the slices at 2 s and 3 s were missed.
    tick = ::helpers::AddSaturated(start, std::chrono::duration_cast<std::chrono::nanoseconds>(kRefresh) * ticks);
  }
}

bool AutoCoolManager::sleepUntil(std::chrono::nanoseconds until, Signal& stop) {
  for (;;) {
    // The generation is taken before the checks and handed to WaitUntil, so a wake raised after
    // the checks is not treated as already seen; the loop rechecks after every return.
    const std::uint64_t seen = wake_->Generation();
    if (stop.Closed()) return false;
    if (clock_->Now() >= until) return true;
    clock_->WaitUntil(until, *wake_, seen, {});
  }
}

::helpers::Error AutoCoolManager::StartCooldown() {
  // Both devices are needed before any state changes, so a refused start leaves running untouched.
  if (!Compressor || !Main) return ::helpers::Error(std::string(kDevicesNotConfigured));
  std::shared_ptr<Signal> stop;
  {
    std::lock_guard lock(mu);
    if (running) return ::helpers::Error("autocool is already running");
    running = true;
    stopCh = std::make_shared<Signal>();
    // Closing this stop signal wakes wake_, which ends any sleepUntil of the run early.
    stopCh->Subscribe(wake_);
    done = std::make_shared<Signal>();
    stop = stopCh;
  }
  // shared_from_this needs the manager owned by a shared_ptr; the captured copy keeps it alive
  // until the task ends.
  auto self = shared_from_this();
  ::helpers::SafeGo("autocool.runCooldown", [self, stop] { self->runTask(stop); });
  return {};
}

void AutoCoolManager::runTask(const std::shared_ptr<Signal>& stop) {
  // Whatever ends the run, its flag is cleared and its waiters released.
  ::helpers::Error failure("cooldown run aborted");
  // A non-standard exception leaves failure at its default text, so endRun still records an abort.
  ScopeExit exit([&] { endRun(failure); });
  try {
    failure = run(*stop);
  } catch (const std::exception& ex) {
    failure = ::helpers::Error("cooldown run aborted", ::helpers::Error(ex.what()));
    // The exception is rethrown after its message is saved; the ScopeExit still runs endRun during
    // unwinding.
    throw;
  }
}

void AutoCoolManager::endRun(const ::helpers::Error& failure) noexcept {
  // The failure is recorded while the run still counts as running, so a
  // new run cannot start before it and have its fresh state overwritten.
  try {
    if (failure) {
      std::unique_lock lock(statusMu);
      Error = failure.Text();
    }
  } catch (...) {
  }
  // done is taken and cleared under mu, so a later Turnoff finds nothing to wait on.
  std::shared_ptr<Signal> finished;
  {
    std::lock_guard lock(mu);
    running = false;
    finished = std::move(done);
    done.reset();
  }
  // Closed outside mu: a Turnoff waiting on it must not block this thread on the lock.
  if (finished) finished->Close();
  try {
    if (failure) ::helpers::LimitedError("autocool cooldown failed", {{"error", failure.Text()}});
  } catch (...) {
  }
}

// Cold needs the compressor on and a readable temperature below kColdBelow; a compressor that is
// off means warm, without an error.
Reading<bool> AutoCoolManager::isCold() {
  const Reading<bool> on = GuardReading<bool>([&] { return Compressor->GetCompressorState(); });
  if (on.Err) return {false, ::helpers::Error("failed to get compressor status", on.Err)};
  if (!on.Value) return {false, {}};
  const double t = temperature();
  if (t == 0) return {false, ::helpers::Error("failed to acquire the temperature")};
  return {t < kColdBelow, {}};
}

::helpers::Error AutoCoolManager::run(Signal& stop) {
  // A failed check ends the run in Stand-by before the status and last error are touched.
  const Reading<bool> cold = isCold();
  if (cold.Err) {
    announce("Stand-by");
    return cold.Err;
  }
  {
    // Done under one lock with the error cleared, so a reader never sees the new run's status
    // beside the previous run's error.
    std::unique_lock lock(statusMu);
    Status = "Starting Cooldown";
    StepTime = 0;
    startingTime = clock_->Now();
    Error.clear();
  }
  // The warm path ends once the compressor is on; a later StartCooldown that finds it on and cold
  // takes the cold path.
  if (!cold.Value) {
    if (::helpers::Error e = warmSequence(stop)) return e;
    if (::helpers::Error e = vacuumStep(stop)) return e;
    ::helpers::LimitedInfo("Turn on Compressor");
    announce("Turn on Compressor");
    return Guard([&] { return Compressor->SetCompressorState(true); });
  }
  announce("Cooling down");
  if (::helpers::Error e = coldWait(stop)) return e;
  ::helpers::LimitedInfo("Closing valve, turning off turbo and backing pump");
  announce("Disabling Pump");
  if (::helpers::Error e = Guard([&] { return Main->Complete(); })) return e;
  if (::helpers::Error e = Guard([&] { return Compressor->Complete(); })) return e;
  announce("Cooldown complete");
  return {};
}

::helpers::Error AutoCoolManager::warmSequence(Signal& stop) {
  // Settings are read again at each step, so changes made during a run apply to the following
  // steps.
  const shared::AutoCoolValues s = settings();
  if (!s.TemperatureOverride) {
    const double t = temperature();
    ::helpers::Error refused;
    // Without the override a start is refused unless the temperature is readable and at least
    // kColdBelow (and not under BaseTemperature).
    if (t == 0) {
      refused = ::helpers::Error("failed to acquire the temperature");
    } else if (t < s.BaseTemperature) {
      refused = ::helpers::Error("system is already cold");
    } else if (t < kColdBelow) {
      refused = ::helpers::Error("system is still warming up");
    }
    if (refused) {
      announce("Stand-by");
      return refused;
    }
  }
  // The devices are reset (compressor off, main pump shut down) before the pump-down sequence
  // starts.
  if (::helpers::Error e = reset()) {
    announce("Stand-by");
    return e;
  }
  ::helpers::LimitedInfo("Starting steps to create fore vacuum");
  announce("Creating fore vacuum");
  if (::helpers::Error e = Guard([&] { return Main->CreateForeVacuum(); })) return e;
  // The fore vacuum gets BackingPumpDelay before the valve opens; a stop here cancels with
  // kWarmCanceled.
  if (wait(settings().BackingPumpDelay, true, stop) == Waited::Stopped)
    return ::helpers::Error(std::string(kWarmCanceled));
  if (::helpers::Error e = Guard([&] { return Main->OpenValve(); })) return e;

  bool ballast = false;
  try {
    // A driver that throws while being asked is treated as having no ballast valve.
    ballast = Main->HasBallastValve();
  } catch (...) {
    ballast = false;
  }
  if (!ballast) {
    ::helpers::LimitedWarn("No Balast Valve");
  } else {
    if (wait(settings().BallastValveDelay, false, stop) == Waited::Stopped)
      return ::helpers::Error(std::string(kWarmCanceled));
    if (::helpers::Error e = Guard([&] { return Main->CloseBallastValve(); }))
      return ::helpers::Error("failed to close ballast valve", e);
  }
  if (wait(settings().TurboDelay, true, stop) == Waited::Stopped) return ::helpers::Error(std::string(kWarmCanceled));

  // Polls every kTurboPoll until the turbo is at or below kTurboStopped; a failed reading aborts
  // the sequence.
  for (;;) {
    const Reading<double> rps = GuardReading<double>([&] { return Main->GetRPS(); });
    if (rps.Err) return ::helpers::Error("failed to communicate with turbo");
    if (rps.Value <= kTurboStopped) break;
    ::helpers::LimitedInfo("Waiting for turbo to stop spinning");
    ::helpers::LimitedWarn("turbo is still spinning, waiting for it to stop", {{"rps", rps.Value}});
    if (wait(kTurboPoll, true, stop) == Waited::Stopped) return ::helpers::Error(std::string(kWarmCanceled));
  }
  return Guard([&] { return Main->CreateVacuum(); });
}

::helpers::Error AutoCoolManager::vacuumStep(Signal& stop) {
  announce("Creating vacuum");
  // The whole vacuum step is bounded by TimeToReachVacuum from now, saturating on overflow.
  const std::chrono::nanoseconds deadline = ::helpers::AddSaturated(clock_->Now(), settings().TimeToReachVacuum);
  for (std::int64_t poll = 0; clock_->Now() < deadline; ++poll) {
    // Each round waits first, so the first reading comes one kVacuumPoll after the step begins.
    if (wait(kVacuumPoll, false, stop) == Waited::Stopped) return ::helpers::Error(std::string(kWarmCanceled));
    const Reading<double> pressure = GuardReading<double>([&] { return Main->GetPressure(); });
    const shared::AutoCoolValues s = settings();
    if (!s.PressureOverride && !pressure.Err) {
      // Logs every twelfth round: poll 11, 23, 35 and so on.
      if ((poll + 1) % 12 == 0) ::helpers::LogDebug("waiting for pressure", {{"hPa", pressure.Value}});
      if (pressure.Value < s.TargetPressure) return {};
      continue;
    }
    // Judged by turbo speed: with the override, or when the pressure cannot be read.
    const Reading<double> rps = GuardReading<double>([&] { return Main->GetRPS(); });
    if ((poll + 1) % 3 == 0) ::helpers::LogDebug("waiting for turbo speed", {{"hz", rps.Value}});
    // Turbo speed counts only if it still holds after PressureOverrideTime, checked against the
    // target read afresh.
    if (rps.Value >= s.TargetPumpRps) {
      ::helpers::LogDebug("Turbo reached speed, waiting for pressure override time");
      if (wait(s.PressureOverrideTime, true, stop) == Waited::Stopped)
        return ::helpers::Error(std::string(kWarmCanceled));
      const Reading<double> again = GuardReading<double>([&] { return Main->GetRPS(); });
      if (again.Value >= settings().TargetPumpRps) return {};
    }
  }
  // On time-out the final readings feed the message and the main pump is shut down, its own error
  // ignored.
  const Reading<double> rps = GuardReading<double>([&] { return Main->GetRPS(); });
  const Reading<double> pressure = GuardReading<double>([&] { return Main->GetPressure(); });
  (void)Guard([&] { return Main->ShutDown(); });
  const shared::AutoCoolValues s = settings();
  // The message names the turbo speed under the override and the pressure otherwise, even when the
  // pressure could not be read.
  if (s.PressureOverride) {
    return ::helpers::Error(
        Format("failed to reach target turbo speed of %.0f RPS, achieved %.1f", s.TargetPumpRps, rps.Value));
  }
  return ::helpers::Error(Format("pressure could not be reached (%.4f hPa, turbo %.1f Hz)", pressure.Value, rps.Value));
}

::helpers::Error AutoCoolManager::coldWait(Signal& stop) {
  const shared::AutoCoolValues s = settings();
  // With the temperature override the wait of TemperatureOverrideTime comes first, then the same
  // polling.
  if (s.TemperatureOverride && wait(s.TemperatureOverrideTime, true, stop) == Waited::Stopped) {
    return ::helpers::Error(std::string(kColdCanceled));
  }
  for (;;) {
    const double t = temperature();
    // Ends the wait when the temperature is at or below BaseTemperature, or reads 0.
    if (t == 0 || t <= settings().BaseTemperature) return {};
    if (wait(kColdPoll, true, stop) == Waited::Stopped) return ::helpers::Error(std::string(kColdCanceled));
  }
}

::helpers::Error AutoCoolManager::reset() {
  if (!Compressor || !Main) return ::helpers::Error(std::string(kDevicesNotConfigured));
  announce("Resetting Cooldown");
  // The compressor is switched off before the main pump is shut down; the first error stops the
  // reset.
  if (::helpers::Error e = Guard([&] { return Compressor->SetCompressorState(false); })) return e;
  return Guard([&] { return Main->ShutDown(); });
}

::helpers::Error AutoCoolManager::Turnoff() {
  std::shared_ptr<Signal> finished;
  {
    std::lock_guard lock(mu);
    // Only an active run with an open stop signal is closed, so repeated calls do nothing more.
    if (running && stopCh && !stopCh->Closed()) stopCh->Close();
    finished = done;
  }
  // Waited on outside mu, because endRun needs mu to clear running before it closes done.
  if (finished) (void)finished->Recv();  // returns once the run has ended
  // The reset runs whether or not a cooldown was running, and needs both devices.
  return reset();
}

::helpers::Error AutoCoolManager::Vent() {
  if (!Main) return ::helpers::Error(std::string(kDevicesNotConfigured));
  // Announced before the checks, so a refusal leaves "Starting Venting" as the status.
  announce("Starting Venting");
  if (!settings().TemperatureOverride) {
    const double t = temperature();
    if (t == 0) return ::helpers::Error("failed to acquire the temperature");
    if (t < kColdBelow) return ::helpers::Error("system is still warming up");
  }
  if (::helpers::Error e = Guard([&] { return Main->Vent(); })) return e;
  announce("System is venting");
  return {};
}

shared::AutoCoolStatus AutoCoolManager::GetStatus() {
  // Device readings first, without any lock held: each may take a device
  // time-out, and nothing else may wait on them.
  shared::AutoCoolStatus out;
  if (Main) {
    const Reading<double> rps = GuardReading<double>([&] { return Main->GetRPS(); });
    // A failed, non-finite or negative speed reads as 0; pressure gets the same except that
    // negative values are kept.
    out.MainRPS = (!rps.Err && std::isfinite(rps.Value) && rps.Value > 0) ? rps.Value : 0;
    const Reading<double> pressure = GuardReading<double>([&] { return Main->GetPressure(); });
    out.MainPressure = (!pressure.Err && std::isfinite(pressure.Value)) ? pressure.Value : 0;
  }
  out.Temperature = temperature();
  if (!Compressor) {
    out.CompressorStatus = "Unconnected";
  } else {
    const Reading<bool> on = GuardReading<bool>([&] { return Compressor->GetCompressorState(); });
    out.CompressorStatus = on.Err ? "Unconnected" : (on.Value ? "On" : "Off");
  }
  {
    std::shared_lock lock(statusMu);
    out.Status = Status;
    out.Error = Error;
    out.StepTime = StepTime;
  }
  // Read under mu after statusMu is released, so the two parts are not one atomic snapshot.
  out.Running = IsRunning();
  return out;
}

}  // namespace autocool
