/*
 * Answers the device methods of the RPC table: microcontroller commands, IV sweeps, temperature
 * sensors and the channel debug log. Each handler takes the optional params and the application
 * context, reads its params with an ObjectReader, and acts through the MCU link, the channel
 * settings or the temperature settings. It returns a MethodOutcome holding a result, an error or
 * post hooks. AddDeviceMethods registers every handler by name, and some handlers under two
 * spellings.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dto/Temperature.hpp"
#include "helpers/Json.hpp"
#include "rpc/Error.hpp"
#include "rpc/Value.hpp"
#include "shared/AppContext.hpp"
#include "shared/ChannelUnit.hpp"
#include "shared/Settings.hpp"
#include "shared/TemperatureSettings.hpp"
#include "web/MethodTable.hpp"

namespace web {

namespace {

using helpers::json::Value;
using Params = std::optional<Value>;

// Commands of the microcontroller boards.
constexpr std::uint8_t kMcuOn = 0;
constexpr std::uint8_t kMcuReset = 2;
constexpr std::uint8_t kMcuOff = 100;

// Commanded channel status codes.
constexpr std::uint8_t kStatusIvRunning = 2;
constexpr std::uint8_t kStatusIvStop = 3;
constexpr std::uint8_t kStatusIvDelayed = 10;  // what "startIV" commands; the board sweeps under it

// A missing params member and an explicit JSON null count alike, so handlers that need params
// answer invalid-params for both.
bool Absent(const Params& params) { return !params || params->IsNull(); }

// A MethodOutcome holds result, error and post hooks in that order; Fail fills only the error and
// Answer only the result, while a plain {} elsewhere means success with no result.
MethodOutcome Fail(rpc::Error e) { return {std::nullopt, std::move(e), std::nullopt}; }
MethodOutcome Answer(rpc::Value v) { return {std::move(v), std::nullopt, std::nullopt}; }

// Every channel, in rank order; none without settings.
shared::Channels::Map AllChannels(shared::AppContext& ctx) {
  // Without settings the map is empty, so the loops over it do nothing and report nothing.
  return ctx.Settings ? ctx.Settings->Channels.All() : shared::Channels::Map{};
}

// Null without settings; every caller checks it before use.
std::shared_ptr<shared::TemperatureSettings> Temperature(shared::AppContext& ctx) {
  return ctx.Settings ? ctx.Settings->Temperature : nullptr;
}

// ---------------------------------------------------------------- microcontrollers

// One command to every microcontroller the link has heard from.
MethodOutcome AllMcus(std::uint8_t command, shared::AppContext& ctx) {
  const auto& mcu = ctx.UDPProxies.MCU;
  // A missing link is reported as the same MCU control error as a failed send, told apart only by
  // its system cause.
  if (!mcu) return Fail(rpc::ErrMCUControlOperationFailed.WithSystemCause("mcu link not available"));
  if (helpers::Error e = mcu->SetStatusALL(command)) {
    return Fail(rpc::ErrMCUControlOperationFailed.WithSystemCause(e));
  }
  return {};
}
// The three all-MCU methods differ only in the command byte passed on; they ignore their params.
MethodOutcome handleTurnOnAllMcus(const Params&, shared::AppContext& ctx) { return AllMcus(kMcuOn, ctx); }
MethodOutcome handleTurnOffAllMcus(const Params&, shared::AppContext& ctx) { return AllMcus(kMcuOff, ctx); }
MethodOutcome handleResetAllMcus(const Params&, shared::AppContext& ctx) { return AllMcus(kMcuReset, ctx); }

MethodOutcome handleSetMcuStatus(const Params& params, shared::AppContext& ctx) {
  if (Absent(params)) return Fail(rpc::ErrInvalidParams.Plain());
  std::uint8_t id = 0;
  std::uint8_t status = 0;
  helpers::json::ObjectReader r(*params);
  // The reader's chained Gets are checked once, through Err, after the whole chain.
  r.Get("id", id).Get("status", status);
  // A decoding failure comes back as an MCU control error, not as invalid params.
  if (helpers::Error e = r.Err()) return Fail(rpc::ErrMCUControlOperationFailed.WithCause(e));
  // The outcome of the send is not reported, unlike the all-MCU commands.
  if (ctx.UDPProxies.MCU) (void)ctx.UDPProxies.MCU->SetStatus(id, status);
  return {};
}

// ---------------------------------------------------------------- IV sweeps

struct StartIVParams {
  std::vector<std::uint32_t> Ranks;
  // Each bound has two accepted key names; optionals let the handler tell an absent key from a
  // zero.
  std::optional<float> Start, StartValue, Stop, StopValue, Step, StepValue;
  std::optional<std::uint32_t> IntTime;
};

helpers::Error Decode(const Value& v, StartIVParams& out) {
  helpers::json::ObjectReader r(v);
  r.Get("ranks", out.Ranks)
      .Get("start", out.Start)
      .Get("startValue", out.StartValue)
      .Get("stop", out.Stop)
      .Get("stopValue", out.StopValue)
      .Get("step", out.Step)
      .Get("stepValue", out.StepValue)
      .Get("intTime", out.IntTime);
  // The returned error is truthy on failure, which is how handleStartIV tests it.
  return r.Err();
}

MethodOutcome handleStartIV(const Params& params, shared::AppContext& ctx) {
  if (Absent(params)) return Fail(rpc::ErrInvalidParams.Plain());
  StartIVParams p;
  if (Decode(*params, p)) return Fail(rpc::ErrInvalidParams.Plain());
  // The short key wins when both are given: {"start": 5, "startValue": 7} starts at 5.
  const auto start = p.Start ? p.Start : p.StartValue;
  const auto stop = p.Stop ? p.Stop : p.StopValue;
  const auto step = p.Step ? p.Step : p.StepValue;
  // All four values are required, but an absent or empty ranks list passes and starts nothing.
  if (!start || !stop || !step || !p.IntTime) return Fail(rpc::ErrIVSweepMissingRequiredParameter.Plain());
  // µA to A in 32-bit arithmetic.
  constexpr float kMicro = 0.000001f;
  // Each bound is scaled from µA to A before the call: start 10 becomes 10 × 0.000001f = 1e-5 A,
  // and the same holds for stop and step.
  for (const std::uint32_t rank : p.Ranks) {
    const auto ch = ctx.Settings ? ctx.Settings->Channels.Get(rank) : nullptr;
    // The channels of the ranks before this one stay started.
    if (!ch) return Fail(rpc::ErrIVSweepChannelRankNotFound.Plain());
    // An integration time under 10 ms gives a step time of 0 sequences: the
    // board plays no sweep.
    ch->StartDelayedIV(*start * kMicro, *stop * kMicro, *step * kMicro, *p.IntTime);
  }
  return {};
}

MethodOutcome handleStopIV(const Params&, shared::AppContext& ctx) {
  // Every channel is told to stop, whatever its status, and no error is ever reported.
  for (const auto& [rank, ch] : AllChannels(ctx)) ch->SetStatus(kStatusIvStop);
  return {};
}

// Answers true at the first channel with a sweep on, and false when no channel has one, including
// when there are no settings.
MethodOutcome handleIVStatus(const Params&, shared::AppContext& ctx) {
  for (const auto& [rank, ch] : AllChannels(ctx)) {
    // A sweep started here is commanded as delayed and stays so until the
    // board has played it through; both codes mean a sweep is on.
    const std::uint8_t status = ch->GetStatus();
    if (status == kStatusIvRunning || status == kStatusIvDelayed) return Answer(rpc::Value::Of(true));
  }
  return Answer(rpc::Value::Of(false));
}

// ---------------------------------------------------------------- temperatures

MethodOutcome handleGetTemperature(const Params&, shared::AppContext& ctx) {
  const auto t = Temperature(ctx);
  // Without temperature settings the answer is a null value, not an error.
  if (!t) return Answer(rpc::Value());
  return Answer(rpc::Value::Of(t->GetRequestFull()));
}

// Written as {"sensor1": ..., "sensor2": ...} by the WriteValue overload below it.
struct CalibrationFileNames {
  std::string Sensor1;
  std::string Sensor2;
};
void WriteValue(helpers::json::Writer& w, const CalibrationFileNames& v) {
  w.BeginObject();
  w.Member("sensor1", v.Sensor1);
  w.Member("sensor2", v.Sensor2);
  w.EndObject();
}

MethodOutcome handleGetCalibrationFileNames(const Params&, shared::AppContext& ctx) {
  CalibrationFileNames out;
  if (const auto t = Temperature(ctx)) {
    // A calibration file without a name gives an empty string, and without temperature settings
    // both names stay empty.
    out.Sensor1 = t->Sensor1Data.Calibration.GetFile().FileName.value_or("");
    out.Sensor2 = t->Sensor2Data.Calibration.GetFile().FileName.value_or("");
  }
  return Answer(rpc::Value::Of(std::move(out)));
}

MethodOutcome handleGetSecondSensorEnabled(const Params&, shared::AppContext& ctx) {
  const auto t = Temperature(ctx);
  // False when there are no temperature settings.
  return Answer(rpc::Value::Of(t && t->IsSecondSensorEnabled()));
}

// {"value": boolean}
struct SensorEnable {
  // Used both to read the request and to write the answer.
  bool Value = false;
};
void WriteValue(helpers::json::Writer& w, const SensorEnable& v) {
  w.BeginObject();
  w.Member("value", v.Value);
  w.EndObject();
}

MethodOutcome handleSetSecondSensorEnabled(const Params& params, shared::AppContext& ctx) {
  if (Absent(params)) return Fail(rpc::ErrInvalidParams.Plain());
  SensorEnable in;
  helpers::json::ObjectReader r(*params);
  r.Get("value", in.Value);
  if (helpers::Error e = r.Err()) return Fail(rpc::ErrInvalidSensorEnableParameter.WithCause(e));
  const auto t = Temperature(ctx);
  // The answer carries what EnableSecondSensor returns rather than the requested value, and false
  // without temperature settings.
  const SensorEnable now{t ? t->EnableSecondSensor(in.Value) : false};
  // Sets ApplyToFile and clears Stream in the post hooks returned with the answer.
  return {rpc::Value::Of(now), std::nullopt, PostHooks{.Stream = false, .ApplyToFile = true}};
}

// ---------------------------------------------------------------- debug channel

MethodOutcome handleSetChannelLog(const Params& params, shared::AppContext& ctx) {
  if (Absent(params)) return Fail(rpc::ErrInvalidParams.Plain());
  bool debug = false;
  std::optional<std::uint32_t> rank;
  helpers::json::ObjectReader r(*params);
  r.Get("debug", debug).Get("rank", rank);
  if (helpers::Error e = r.Err()) return Fail(rpc::ErrInvalidLogRequestParameters.WithCause(e));
  // Turning the log off clears the debug flag of every channel, and any rank given is ignored.
  if (!debug) {
    for (const auto& [k, ch] : AllChannels(ctx)) ch->EnableDebug(false);
    return {};
  }
  // Turning the log on requires a rank.
  if (!rank) return Fail(rpc::ErrDebugLogMissingChannelRank.Plain());
  // An unknown rank leaves every flag cleared; that is not reported.
  if (ctx.Settings) (void)ctx.Settings->Channels.SetDebugChannel(rank);
  return {};
}

}  // namespace

// The IV methods appear under two spellings each, mapped to the same handler so that either name
// works.
void AddDeviceMethods(MethodMap& table) {
  table.emplace("turnOnAllMcus", handleTurnOnAllMcus);
  table.emplace("turnOffAllMcus", handleTurnOffAllMcus);
  table.emplace("resetAllMcus", handleResetAllMcus);
  table.emplace("setMcuStatus", handleSetMcuStatus);
  table.emplace("ivStatus", handleIVStatus);
  table.emplace("IVStatus", handleIVStatus);
  table.emplace("startIV", handleStartIV);
  table.emplace("startIv", handleStartIV);
  table.emplace("stopIV", handleStopIV);
  table.emplace("stopIv", handleStopIV);
  table.emplace("getTemperature", handleGetTemperature);
  table.emplace("getCalibrationFileNames", handleGetCalibrationFileNames);
  table.emplace("getSecondSensorEnabled", handleGetSecondSensorEnabled);
  table.emplace("setSecondSensorEnabled", handleSetSecondSensorEnabled);
  table.emplace("setChannelLog", handleSetChannelLog);
}

}  // namespace web
