/*
 * Maps the pump-station operations of Edwards onto bridge requests, each step being one POST to a
 * fixed object path. The multi-step sequences stop at the first failure and wrap its error with
 * the step that failed. Switch and speed readings go through GetSwitch and GetNumber. The pressure
 * is read directly, so that a failed request can report kFailedPressure.
 */
#include "autocool/devices/pumps/Edwards.hpp"

#include <utility>

#include "helpers/Log.hpp"
#include "helpers/LogLimiter.hpp"
#include "helpers/Numeric.hpp"

namespace pumps {

namespace bridge = autocool::devices::helpers;
using ::helpers::Error;

namespace {
constexpr std::string_view kValve = "switch/vacuum_valve";
constexpr std::string_view kTurbo = "switch/turbo";
constexpr std::string_view kBackingPump = "number/backing_pump";
constexpr std::string_view kPressureSensor = "sensor/pressure";
constexpr std::string_view kTurboSpeed = "sensor/turbo_status";

}  // namespace

// stateString refers to the process-wide table from StateString, which outlives every Edwards
// object.
Edwards::Edwards(bridge::ApiClient client) : ApiClient(std::move(client)), stateString(bridge::StateString()) {}

// The valve is closed before the turbo stops, and the backing pump stops last. A failure leaves
// the later steps undone.
Error Edwards::Complete() {
  ::helpers::LimitedInfo("Closing vacuum valve");
  if (Error e = SetValveState(false)) return bridge::WrapFailure("could not close valve", e);
  ::helpers::LimitedInfo("Stopping turbo");
  if (Error e = SetTurboStateState(false)) return bridge::WrapFailure("could not stop turbo", e);
  ::helpers::LimitedInfo("Stopping backingpump");
  return bridge::WrapFailure("could not stop backingpump", SetBackingPumpSpeed(kStoppedSpeed));
}

Error Edwards::CreateForeVacuum() {
  ::helpers::LimitedInfo("Setting Backingpump Speed: 2400");
  return bridge::WrapFailure("could not set backingpump speed", SetBackingPumpSpeed(kForeVacuumSpeed));
}

Error Edwards::CreateVacuum() {
  ::helpers::LimitedInfo("Starting Turbo");
  return bridge::WrapFailure("could not start turbo", SetTurboStateState(true));
}

autocool::Reading<double> Edwards::GetPressure() {
  auto v = ApiClient.Get(kPressureSensor);
  // A failed request reports kFailedPressure (3000) together with its error.
  if (!v) return {kFailedPressure, v.Err()};
  auto f = bridge::ValueToFloat(*v);
  if (!f) return {0, f.Err()};
  return {*f, {}};
}

autocool::Reading<double> Edwards::GetRPS() { return bridge::GetNumber(ApiClient, kTurboSpeed); }

Error Edwards::OpenValve() {
  ::helpers::LimitedInfo("Opening Valve");
  return bridge::WrapFailure("could not open valve", SetValveState(true));
}

// Always fails, matching HasBallastValve returning false and the class offering no venting.
Error Edwards::Vent() { return Error("venting not supported"); }

Error Edwards::SetBackingPumpSpeed(double speed) {
  // Truncated toward zero; a value beyond the integer range is clamped.
  const long long value = ::helpers::FloatToIntClamped<long long>(speed);
  // A speed of 2400 posts "number/backing_pump/set?value=2400"; kStoppedSpeed posts "set?value=0".
  return ApiClient.Post(kBackingPump, "set?value=" + std::to_string(value));
}

Error Edwards::SetValveState(bool on) { return ApiClient.Post(kValve, stateString[on]); }
autocool::Reading<bool> Edwards::GetValveState() { return bridge::GetSwitch(ApiClient, kValve); }
Error Edwards::SetTurboStateState(bool on) { return ApiClient.Post(kTurbo, stateString[on]); }
autocool::Reading<bool> Edwards::GetTurboState() { return bridge::GetSwitch(ApiClient, kTurbo); }

::helpers::Result<std::shared_ptr<Edwards>> NewEdwards(std::string_view address, std::int64_t port,
                                                       std::chrono::milliseconds timeout) {
  // The only extra argument is the timeout, given to the bridge client; the constructor receives
  // just the client.
  return bridge::NewBridgeDevice<Edwards>(address, port, timeout);
}

}  // namespace pumps
