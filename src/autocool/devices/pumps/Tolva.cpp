/*
 * Maps the pump-station operations of Tolva onto bridge switch requests: each state change is one
 * POST of "turn_on" or "turn_off" to a fixed object path. Sequences stop at the first failure and
 * wrap its error with the step that failed. OpenValve is the only operation that checks its
 * effect: it waits valveSettle_ and then reads the valve back. The pressure is a constant, since
 * the station has no sensor, and the speed comes from "sensor/speed".
 */
#include "autocool/devices/pumps/Tolva.hpp"

#include <thread>
#include <utility>

#include "helpers/Log.hpp"
#include "helpers/LogLimiter.hpp"

namespace pumps {

namespace bridge = autocool::devices::helpers;
using ::helpers::Error;

namespace {
constexpr std::string_view kBackingPump = "switch/backing_pump";
constexpr std::string_view kBallastValve = "switch/ballast_valve";
constexpr std::string_view kValve = "switch/valve";
constexpr std::string_view kTurbo = "switch/turbo";
constexpr std::string_view kSpeed = "sensor/speed";

}  // namespace

// valveSettle_ defaults to kValveSettle (5000 ms) and sets how long OpenValve blocks.
Tolva::Tolva(bridge::ApiClient client, std::chrono::milliseconds valveSettle)
    : ApiClient(std::move(client)), stateString(bridge::StateString()), valveSettle_(valveSettle) {}

Error Tolva::CloseBallastValve() {
  ::helpers::LimitedInfo("Closing Ballast Valve");
  return bridge::WrapFailure("could not close ballast valve", SetBallastValveState(false));
}

// The valve closes before the turbo stops, and the backing pump stops last; the ballast valve is
// left as it is.
Error Tolva::Complete() {
  ::helpers::LimitedInfo("Closing Valve");
  if (Error e = SetValveState(false)) return bridge::WrapFailure("could not close valve", e);
  ::helpers::LimitedInfo("Stopping Turbo");
  if (Error e = SetTurboState(false)) return bridge::WrapFailure("could not stop turbo", e);
  ::helpers::LimitedInfo("Stopping Backingpump");
  return bridge::WrapFailure("could not stop backingpump", SetBackingPumpState(false));
}

// The ballast valve opens before the backing pump starts; if opening fails, the pump is not
// started.
Error Tolva::CreateForeVacuum() {
  ::helpers::LimitedInfo("Opening Ballast Valve");
  if (Error e = SetBallastValveState(true)) return bridge::WrapFailure("could not open ballast valve", e);
  ::helpers::LimitedInfo("Starting Backingpump");
  return bridge::WrapFailure("could not start backingpump", SetBackingPumpState(true));
}

Error Tolva::CreateVacuum() {
  ::helpers::LimitedInfo("Starting Turbo");
  return bridge::WrapFailure("could not start turbo", SetTurboState(true));
}

// No request is made, and there is never an error.
autocool::Reading<double> Tolva::GetPressure() { return {kPressure, {}}; }

autocool::Reading<double> Tolva::GetRPS() { return bridge::GetNumber(ApiClient, kSpeed); }

Error Tolva::OpenValve() {
  ::helpers::LimitedInfo("Opening Valve");
  if (Error e = SetValveState(true)) return bridge::WrapFailure("could not open valve", e);
  // Blocks the calling thread for the whole settling time; with a setting of 0 the valve is read
  // back at once.
  std::this_thread::sleep_for(valveSettle_);
  const autocool::Reading<bool> open = GetValveState();
  // A failed read is reported apart from a valve that reads as closed.
  if (open.Err) return bridge::WrapFailure("could not get valve state", open.Err);
  if (!open.Value) return Error("valve did not open");
  return {};
}

Error Tolva::ShutDown() {
  // If Complete fails, the ballast valve is not touched.
  if (Error e = Complete()) return e;
  return bridge::WrapFailure("could not set ballast valve state", SetBallastValveState(false));
}

Error Tolva::Vent() { return Error("venting not supported"); }

Error Tolva::SetBackingPumpState(bool on) { return ApiClient.Post(kBackingPump, stateString[on]); }
autocool::Reading<bool> Tolva::GetBackingPumpState() { return bridge::GetSwitch(ApiClient, kBackingPump); }
Error Tolva::SetBallastValveState(bool on) { return ApiClient.Post(kBallastValve, stateString[on]); }
autocool::Reading<bool> Tolva::GetBallastValveState() { return bridge::GetSwitch(ApiClient, kBallastValve); }
Error Tolva::SetValveState(bool on) { return ApiClient.Post(kValve, stateString[on]); }
autocool::Reading<bool> Tolva::GetValveState() { return bridge::GetSwitch(ApiClient, kValve); }
Error Tolva::SetTurboState(bool on) { return ApiClient.Post(kTurbo, stateString[on]); }
autocool::Reading<bool> Tolva::GetTurboState() { return bridge::GetSwitch(ApiClient, kTurbo); }

::helpers::Result<std::shared_ptr<Tolva>> NewTolva(std::string_view address, std::int64_t port,
                                                   std::chrono::milliseconds timeout,
                                                   std::chrono::milliseconds valveSettle) {
  // valveSettle becomes the constructor's second argument, after the bridge client.
  return bridge::NewBridgeDevice<Tolva>(address, port, timeout, valveSettle);
}

}  // namespace pumps
