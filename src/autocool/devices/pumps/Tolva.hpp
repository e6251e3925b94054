#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "autocool/Main.hpp"
#include "autocool/devices/helpers/ApiClient.hpp"

namespace pumps {

// A pump station with a ballast valve, a switched backing pump, a turbo and
// a valve, reached through the device bridge. It has no pressure sensor.
class Tolva final : public autocool::Main {
 public:
  // The pressure it always reports.
  static constexpr double kPressure = 2000.0;
  // Settling time between opening the valve and reading it back.
  static constexpr std::chrono::milliseconds kValveSettle{5000};

  Tolva(autocool::devices::helpers::ApiClient client, std::chrono::milliseconds valveSettle = kValveSettle);

  ::helpers::Error CloseBallastValve() override;
  ::helpers::Error Complete() override;
  ::helpers::Error CreateForeVacuum() override;
  ::helpers::Error CreateVacuum() override;
  autocool::Reading<double> GetPressure() override;
  autocool::Reading<double> GetRPS() override;
  bool HasBallastValve() override { return true; }
  // Blocks for the settling time; a stop is not noticed meanwhile.
  ::helpers::Error OpenValve() override;
  ::helpers::Error ShutDown() override;
  ::helpers::Error Vent() override;

  // Plain switches.
  ::helpers::Error SetBackingPumpState(bool on);
  autocool::Reading<bool> GetBackingPumpState();
  ::helpers::Error SetBallastValveState(bool on);
  autocool::Reading<bool> GetBallastValveState();
  ::helpers::Error SetValveState(bool on);
  autocool::Reading<bool> GetValveState();
  ::helpers::Error SetTurboState(bool on);
  autocool::Reading<bool> GetTurboState();

 private:
  autocool::devices::helpers::ApiClient ApiClient;
  const autocool::devices::helpers::ActionWords& stateString;
  std::chrono::milliseconds valveSettle_;
};

// `address` must be a numeric IP address; the bridge client's error otherwise.
::helpers::Result<std::shared_ptr<Tolva>> NewTolva(
    std::string_view address, std::int64_t port,
    std::chrono::milliseconds timeout = autocool::devices::helpers::kBridgeTimeout,
    std::chrono::milliseconds valveSettle = Tolva::kValveSettle);

}  // namespace pumps
