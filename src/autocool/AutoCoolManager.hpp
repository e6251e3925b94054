#pragma once

// The cooldown automation: drives the compressor and the vacuum pump station
// through a fixed sequence of steps, waits the configured times between
// them, checks pressure, turbo speed and temperature, and reports its
// progress. A full cooldown takes two starts: on a warm system the run
// builds the fore vacuum and the vacuum and switches the compressor on; once
// the compressor runs and the cryostat is below 280 K, the next start waits
// for the base temperature and completes the devices.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "autocool/Compressor.hpp"
#include "autocool/Main.hpp"
#include "helpers/Chan.hpp"
#include "helpers/Clock.hpp"
#include "helpers/Error.hpp"
#include "shared/AutoCool.hpp"
#include "shared/AutoCooler.hpp"

namespace autocool {

// A one-shot signal: raised by closing it, never sent on.
using Signal = ::helpers::Chan<bool>;

// Refusal of a start (and of a stop or venting) without both devices.
inline constexpr std::string_view kDevicesNotConfigured =
    "devices not configured \u2014 set compressor/main IP and type first";

// Drivers by kind text (letter case counts). An unknown kind gives
// "unknown compressor type: <kind>" / "unknown main type: <kind>"; an
// address that is not a numeric IP address gives the address parser's error.
::helpers::Result<std::shared_ptr<Compressor>> NewCompressorDriver(std::string_view kind, std::string_view address,
                                                                   std::int64_t port);
::helpers::Result<std::shared_ptr<Main>> NewMainDriver(std::string_view kind, std::string_view address,
                                                       std::int64_t port);

class AutoCoolManager final : public shared::AutoCooler, public std::enable_shared_from_this<AutoCoolManager> {
 public:
  // Fixed values of the sequence.
  static constexpr double kColdBelow = 280.0;            // K: below it the system counts as cold
  static constexpr double kNoSourceTemperature = 300.0;  // K: without a temperature source
  static constexpr double kTurboStopped = 30.0;          // turbo speed at or below which it counts as stopped
  static constexpr std::chrono::milliseconds kRefresh{100};
  static constexpr std::chrono::seconds kTurboPoll{10};
  static constexpr std::chrono::seconds kVacuumPoll{10};
  static constexpr std::chrono::seconds kColdPoll{60};

  // Either driver may be absent. Settings are read when each step needs
  // them, so a change during a run counts from its next read.
  AutoCoolManager(std::shared_ptr<shared::AutoCool> settings, std::shared_ptr<autocool::Compressor> compressor,
                  std::shared_ptr<autocool::Main> main,
                  std::shared_ptr<::helpers::Clock> clock = ::helpers::SystemClock());

  shared::AutoCoolStatus GetStatus() override;
  void SetTempProvider(std::function<double()> provider) override;
  ::helpers::Error StartCooldown() override;
  ::helpers::Error Turnoff() override;
  ::helpers::Error Vent() override;
  bool IsRunning();

 private:
  enum class Waited { Elapsed, Stopped };

  void runTask(const std::shared_ptr<Signal>& stop);
  void endRun(const ::helpers::Error& failure) noexcept;
  ::helpers::Error run(Signal& stop);
  ::helpers::Error warmSequence(Signal& stop);
  ::helpers::Error vacuumStep(Signal& stop);
  ::helpers::Error coldWait(Signal& stop);
  ::helpers::Error reset();
  Reading<bool> isCold();

  void announce(std::string_view status);
  void refreshStepTime();
  Waited wait(std::chrono::nanoseconds d, bool refresh, Signal& stop);
  // Waits until `until` on the clock or until `stop` is raised. True when
  // `until` was reached; false when `stop` was raised (also when both hold).
  bool sleepUntil(std::chrono::nanoseconds until, Signal& stop);
  double temperature();
  shared::AutoCoolValues settings() const { return Settings->Snapshot(); }

  const std::shared_ptr<shared::AutoCool> Settings;
  const std::shared_ptr<autocool::Compressor> Compressor;
  const std::shared_ptr<autocool::Main> Main;
  const std::shared_ptr<::helpers::Clock> clock_;
  // Raised by each run's stop signal (subscribed when the run starts), so
  // that a wait on the clock ends when its run is stopped.
  const std::shared_ptr<::helpers::Notifier> wake_ = std::make_shared<::helpers::Notifier>();
  std::function<double()> TempProvider;  // under mu

  std::shared_mutex statusMu;
  std::string Status = "Stand-by";
  std::string Error = "None";
  std::int64_t StepTime = 0;
  std::chrono::nanoseconds startingTime;

  std::mutex mu;
  bool running = false;
  std::shared_ptr<Signal> stopCh;
  std::shared_ptr<Signal> done;
};

// Builds the drivers from the kinds, addresses and ports as they stand now
// (a later change takes effect at the next start of the process); never fails.
std::shared_ptr<AutoCoolManager> NewAutoCoolManagerFromSettings(std::shared_ptr<shared::AutoCool> settings);

}  // namespace autocool
