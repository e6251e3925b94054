#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "autocool/Main.hpp"
#include "autocool/devices/helpers/ApiClient.hpp"

namespace pumps {

// A pump station with a speed-controlled backing pump, a turbo, a vacuum
// valve and a pressure sensor, reached through the device bridge. It has no
// ballast valve.
class Edwards final : public autocool::Main {
 public:
  // The pressure reported together with a failed pressure request.
  static constexpr double kFailedPressure = 3000.0;
  // Backing-pump speed set-points: building the fore vacuum, and stopped.
  static constexpr double kForeVacuumSpeed = 2400;
  static constexpr double kStoppedSpeed = 0;

  explicit Edwards(autocool::devices::helpers::ApiClient client);

  ::helpers::Error CloseBallastValve() override { return {}; }
  ::helpers::Error Complete() override;
  ::helpers::Error CreateForeVacuum() override;
  ::helpers::Error CreateVacuum() override;
  autocool::Reading<double> GetPressure() override;
  autocool::Reading<double> GetRPS() override;
  bool HasBallastValve() override { return false; }
  ::helpers::Error OpenValve() override;
  ::helpers::Error ShutDown() override { return Complete(); }
  ::helpers::Error Vent() override;

  // POST "number/backing_pump/set?value=<speed truncated to an integer>".
  ::helpers::Error SetBackingPumpSpeed(double speed);
  // Plain switches.
  ::helpers::Error SetValveState(bool on);
  autocool::Reading<bool> GetValveState();
  ::helpers::Error SetTurboStateState(bool on);
  autocool::Reading<bool> GetTurboState();

 private:
  autocool::devices::helpers::ApiClient ApiClient;
  const autocool::devices::helpers::ActionWords& stateString;
};

// `address` must be a numeric IP address; the bridge client's error otherwise.
::helpers::Result<std::shared_ptr<Edwards>> NewEdwards(
    std::string_view address, std::int64_t port,
    std::chrono::milliseconds timeout = autocool::devices::helpers::kBridgeTimeout);

}  // namespace pumps
