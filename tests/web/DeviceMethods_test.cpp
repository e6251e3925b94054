// The methods that command the boards, IV sweeps, temperatures and the debug
// channel, through the method table on the default channels (rack 1, channel
// units 1 to 12) with a fake MCU link: one row per request with its exact
// answer, the commands sent and the state left behind.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "datastream/MCUProxy.hpp"
#include "helpers/Json.hpp"
#include "rpc/Error.hpp"
#include "shared/ChannelUnit.hpp"
#include "shared/Settings.hpp"
#include "support/MethodHarness.hpp"

namespace {

using testsupport::ErrorText;
using testsupport::MethodAnswer;
using testsupport::MethodHarness;
using Commands = std::vector<std::array<std::uint8_t, 2>>;

// One row of a method table, run on its own fresh harness. `result` and `error` are compared
// exactly against the answer, so a row that leaves both empty expects an answer that carries
// neither.
struct Case {
  std::string name;
  std::function<void(MethodHarness&)> setup;  // may be empty
  std::string method;
  std::optional<std::string> params;          // JSON text; nullopt: no params
  std::optional<std::string> result;          // exact bytes
  std::optional<std::string> error;           // exact bytes of the composed error
  std::function<void(MethodHarness&)> check;  // may be empty
  // Defaults to false, so rows may end before this field. Only the successful
  // `setSecondSensorEnabled` rows expect the answer to ask for the settings to be written to file.
  bool applyToFile = false;
};

// Each row gets a new MethodHarness, so no channel status, debug flag or sent command carries over
// from one row to the next. `SCOPED_TRACE` tags every failing expectation with the row's name.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MethodHarness h;
    if (c.setup) c.setup(h);
    // The steps run in a fixed order: setup, then one call, then the comparisons, then `check`. So
    // `check` sees the state that the call left behind, and it may call further methods on the
    // same harness.
    const MethodAnswer a = h.Call(c.method, c.params);
    EXPECT_EQ(a.result, c.result);
    EXPECT_EQ(a.error, c.error);
    // None of these methods answers with a stream, so every row expects this flag to be false
    // whatever its other fields say.
    EXPECT_FALSE(a.stream);
    EXPECT_EQ(a.applyToFile, c.applyToFile);
    if (c.check) c.check(h);
  }
}

// The expected list is captured by value, so the returned check still holds it after the row table
// is gone. It compares every command the fake link recorded, in order, as {board id, status} byte
// pairs. `Sent({})` asserts that nothing at all was sent.
std::function<void(MethodHarness&)> Sent(Commands want) {
  return [want](MethodHarness& h) { EXPECT_EQ(h.mcu->Commands(), want); };
}

// Each channel's commanded status, in rank order.
std::vector<int> Statuses(MethodHarness& h) {
  std::vector<int> out;
  // The default settings hold 12 channels, so the result has 12 entries unless a setup clears or
  // changes the channels.
  for (const auto& [rank, ch] : h.ctx.Settings->Channels.All()) out.push_back(ch->GetStatus());
  return out;
}

// The ranks whose debug flag is set.
std::vector<std::uint32_t> DebugRanks(MethodHarness& h) {
  std::vector<std::uint32_t> out;
  // Only ranks whose flag is set are collected. An empty result means no channel is in debug.
  for (const auto& [rank, ch] : h.ctx.Settings->Channels.All()) {
    if (ch->IsDebug()) out.push_back(rank);
  }
  return out;
}

// A missing optional formats as "(none)" instead of being dereferenced. An absent sweep bound then
// fails the string comparison with readable text.
std::string F32(std::optional<float> v) { return v ? helpers::json::FormatFloat32(*v) : "(none)"; }

// Decode failures of `setMcuStatus` params are reported under this same code, with the decoder's
// text appended, as are failed sends of the all-board commands.
const auto kMcu = rpc::ErrMCUControlOperationFailed;

TEST(DeviceMethods, Microcontrollers) {
  // Makes every send on the fake link fail. The all-board methods report the failure.
  // `setMcuStatus` answers success and the command is still recorded, as the rows below show.
  auto failing = [](MethodHarness& h) { h.mcu->FailWith(helpers::Error("send failed")); };
  // The "off" row shows that params the method does not use are ignored. The "link not started"
  // row swaps in a fresh proxy that was never started.
  RunCases({
      {"on", {}, "turnOnAllMcus", std::nullopt, {}, {}, Sent({{0, 0}})},
      {"off", {}, "turnOffAllMcus", R"({"ignored":1})", {}, {}, Sent({{0, 100}})},
      {"reset", {}, "resetAllMcus", std::nullopt, {}, {}, Sent({{0, 2}})},
      {"send failure reported", failing, "turnOffAllMcus", std::nullopt, {}, ErrorText(kMcu, "send failed"), {}},
      {"link not started",
       [](MethodHarness& h) { h.ctx.UDPProxies.MCU = std::make_shared<datastream::MCUProxy>("0", "127.0.0.1"); },
       "turnOffAllMcus",
       std::nullopt,
       {},
       ErrorText(kMcu, "udp server not initialized"),
       {}},
      {"one board, even one that does not exist",
       {},
       "setMcuStatus",
       R"({"id":7,"status":100})",
       {},
       {},
       Sent({{7, 100}})},
      {"one board: send failure not reported",
       failing,
       "setMcuStatus",
       R"({"id":1,"status":2})",
       {},
       {},
       Sent({{1, 2}})},
      {"status beyond 8 bits",
       {},
       "setMcuStatus",
       R"({"id":1,"status":300})",
       {},
       ErrorText(kMcu, R"(json: member "status": json: cannot decode number 300 into uint8)"),
       Sent({})},
      {"fractional id",
       {},
       "setMcuStatus",
       R"({"id":1.5,"status":0})",
       {},
       ErrorText(kMcu, R"(json: member "id": json: cannot decode number 1.5 into uint8)"),
       Sent({})},
      {"id as text",
       {},
       "setMcuStatus",
       R"({"id":"1","status":0})",
       {},
       ErrorText(kMcu, R"(json: member "id": json: cannot decode string into uint8)"),
       Sent({})},
      {"no params", {}, "setMcuStatus", std::nullopt, {}, ErrorText(rpc::ErrInvalidParams), Sent({})},
  });
}

// The expected values trace the unit changes. Currents are given in µA and stored in amperes, so
// stop 10 gives 0.00001 and step 0.5 gives 5e-7. `intTime` is in milliseconds and the step time
// comes out as whole 10 ms sequences: 100 gives 10, 25 gives 2, 10 gives 1 and 5 gives 0.
TEST(DeviceMethods, IVSweeps) {
  // Channel 1's sweep as the API form reports it, and its step time.
  auto sweep = [](const char* start, const char* stop, const char* step, std::uint32_t sequences) {
    return [=](MethodHarness& h) {
      const auto ch = h.Channel(1);
      const auto form = ch->GetRequest();
      EXPECT_EQ(F32(form.BiasIStart), start);
      EXPECT_EQ(F32(form.BiasIStop), stop);
      EXPECT_EQ(F32(form.BiasIStep), step);
      // `BiasSweepT` holds the step time in sequences, not milliseconds, so 100 ms is expected as
      // 10.
      EXPECT_EQ(ch->Load().BiasSweepT, sequences);
      // Status 10 is what a started sweep leaves on the channel, as opposed to 2 for a running
      // sweep.
      EXPECT_EQ(ch->GetStatus(), 10);
    };
  };
  // Every channel is still at status 0, so a rejected or empty request has commanded nothing.
  auto untouched = [](MethodHarness& h) { EXPECT_EQ(Statuses(h), std::vector<int>(12, 0)); };
  // A missing `intTime` or `step` gives its own error. Type errors, negative values and numbers
  // beyond float range give the generic invalid-params error.
  const auto kMissing = ErrorText(rpc::ErrIVSweepMissingRequiredParameter);
  const auto kInvalid = ErrorText(rpc::ErrInvalidParams);
  RunCases({
      {"sweep in uA, 100 ms steps",
       {},
       "startIV",
       R"({"ranks":[1],"startValue":0,"stop":10,"step":0.5,"intTime":100})",
       {},
       {},
       sweep("0", "0.00001", "5e-7", 10)},
      {"alias, all three by their Value names",
       {},
       "startIv",
       R"({"ranks":[1],"startValue":2,"stopValue":4,"stepValue":1,"intTime":25})",
       {},
       {},
       sweep("0.000002", "0.000004", "0.000001", 2)},
      {"start wins over startValue",
       {},
       "startIV",
       R"({"ranks":[1],"start":1,"startValue":2,"stop":10,"step":1,"intTime":10})",
       {},
       {},
       sweep("0.000001", "0.00001", "0.000001", 1)},
      {"under 10 ms the step time is 0 sequences",
       {},
       "startIV",
       R"({"ranks":[1],"start":0,"stop":10,"step":1,"intTime":5})",
       {},
       {},
       sweep("0", "0.00001", "0.000001", 0)},
      {"no intTime", {}, "startIV", R"({"ranks":[1],"start":0,"stop":10,"step":1})", {}, kMissing, untouched},
      {"no step", {}, "startIV", R"({"ranks":[1],"start":0,"stop":10,"intTime":100})", {}, kMissing, untouched},
      {"unknown rank after a started one",
       {},
       "startIV",
       R"({"ranks":[1,99,2],"start":0,"stop":10,"step":1,"intTime":100})",
       {},
       ErrorText(rpc::ErrIVSweepChannelRankNotFound),
       [](MethodHarness& h) {
         // Ranks are handled in list order. Rank 1 is started (index 0 set to 10) before rank 99
         // fails, and rank 2, which comes after the failure, is never started.
         std::vector<int> want(12, 0);
         want[0] = 10;
         EXPECT_EQ(Statuses(h), want);
       }},
      {"no ranks starts nothing", {}, "startIV", R"({"start":0,"stop":10,"step":1,"intTime":100})", {}, {}, untouched},
      {"no params", {}, "startIV", std::nullopt, {}, kInvalid, untouched},
      {"a text for a number",
       {},
       "startIV",
       R"({"ranks":[1],"start":"0","stop":10,"step":1,"intTime":100})",
       {},
       kInvalid,
       untouched},
      {"negative intTime",
       {},
       "startIV",
       R"({"ranks":[1],"start":0,"stop":10,"step":1,"intTime":-1})",
       {},
       kInvalid,
       untouched},
      {"start beyond 32 bits",
       {},
       "startIV",
       R"({"ranks":[1],"start":1e39,"stop":10,"step":1,"intTime":100})",
       {},
       kInvalid,
       untouched},
      {"params not an object", {}, "startIV", R"([1])", {}, kInvalid, untouched},
  });
}

TEST(DeviceMethods, IVStatusAndStop) {
  // Puts rank 5 into status 2, which `ivStatus` reads as a sweep in progress.
  auto sweeping = [](MethodHarness& h) { h.Channel(5)->SetStatus(2); };
  RunCases({
      {"no sweep", {}, "ivStatus", std::nullopt, "false", {}, {}},
      {"one channel sweeping", sweeping, "IVStatus", std::nullopt, "true", {}, {}},
      {"a sweep started through the API is running",
       {},
       "startIV",
       R"({"ranks":[3],"start":0,"stop":10,"step":1,"intTime":100})",
       {},
       {},
       [](MethodHarness& h) { EXPECT_EQ(h.Call("ivStatus", std::nullopt).result, "true"); }},
      {"stop commands status 3 everywhere",
       sweeping,
       "stopIv",
       std::nullopt,
       {},
       {},
       [](MethodHarness& h) {
         // A stop commands status 3 on all 12 channels, whatever each held before. Status 3 is not
         // a sweep status, so the follow-up status call answers false.
         EXPECT_EQ(Statuses(h), std::vector<int>(12, 3));
         EXPECT_EQ(h.Call("IVStatus", std::nullopt).result, "false");
       }},
      {"stop alias",
       {},
       "stopIV",
       std::nullopt,
       {},
       {},
       [](MethodHarness& h) { EXPECT_EQ(Statuses(h), std::vector<int>(12, 3)); }},
      {"no channels",
       [](MethodHarness& h) { h.ctx.Settings->Channels.Clear(); },
       "ivStatus",
       std::nullopt,
       "false",
       {},
       {}},
  });
}

// A sweep is on while any channel is commanded 2 (sweeping) or 10 (the
// delayed sweep "startIV" commands); no other status means one.
TEST(DeviceMethods, IVStatusFollowsTheCommandedStatuses) {
  // Ranks not listed in `statuses` keep their default status of 0.
  struct Row {
    std::string name;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> statuses;  // rank, commanded status
    bool want;
  };
  const std::vector<Row> rows = {
      {"all normal", {}, false},
      {"latched", {{1, 1}, {12, 1}}, false},
      {"sweeping", {{5, 2}}, true},
      {"delayed sweep", {{5, 10}}, true},
      {"stopping", {{5, 3}}, false},
      {"timeout and off", {{3, 100}, {4, 200}}, false},
      {"one delayed among others", {{1, 1}, {2, 3}, {12, 10}}, true},
      {"one sweeping among others", {{1, 200}, {7, 2}, {12, 1}}, true},
      {"neighbours of the sweep codes", {{1, 9}, {2, 11}, {3, 4}}, false},
      {"every channel sweeping",
       {{1, 2}, {2, 10}, {3, 2}, {4, 10}, {5, 2}, {6, 10}, {7, 2}, {8, 10}, {9, 2}, {10, 10}, {11, 2}, {12, 10}},
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MethodHarness h;
    // Statuses are set directly on the channels, so the answer depends only on these values and
    // not on any earlier method call.
    for (const auto& [rank, status] : row.statuses) h.Channel(rank)->SetStatus(status);
    // Both spellings must give the same answer for every row, and neither may report an error.
    for (const char* method : {"ivStatus", "IVStatus"}) {
      const MethodAnswer a = h.Call(method, std::nullopt);
      EXPECT_EQ(a.result, row.want ? "true" : "false") << method;
      EXPECT_EQ(a.error, std::nullopt);
    }
  }
}

TEST(DeviceMethods, Temperatures) {
  // Adds one sample to each sensor's history. The arguments are time, voltage and temperature, in
  // the order the JSON answer lists them.
  auto samples = [](MethodHarness& h) {
    h.ctx.Settings->Temperature->Sensor1Data.AddRaw(1700000000.5, 0.5, 4.25);
    h.ctx.Settings->Temperature->Sensor2Data.AddRaw(1700000001, 1.5, 77);
  };
  // Same samples, but with sensor 2 enabled. Only then does `getTemperature` add the "2" member
  // and report `secondSensor` true.
  auto second = [samples](MethodHarness& h) {
    samples(h);
    h.ctx.Settings->Temperature->EnableSecondSensor(true);
  };
  auto secondIs = [](bool want) {
    // Checks that the stored flag and the method's answer agree, so a setter that answers without
    // storing its value is caught.
    return [want](MethodHarness& h) {
      EXPECT_EQ(h.ctx.Settings->Temperature->IsSecondSensorEnabled(), want);
      EXPECT_EQ(h.Call("getSecondSensorEnabled", std::nullopt).result, want ? "true" : "false");
    };
  };
  // Decode errors of `setSecondSensorEnabled` are reported under this code, with the decoder text
  // appended, and the flag is left unchanged.
  const auto kSensor = rpc::ErrInvalidSensorEnableParameter;
  // The rows show three rules. Empty histories answer null rather than empty arrays. An empty
  // params object switches sensor 2 off. A successful set echoes the stored value and asks for a
  // file save.
  RunCases({
      {"empty histories",
       {},
       "getTemperature",
       std::nullopt,
       R"({"secondSensor":false,"1":{"time":null,"voltage":null,"temperature":null}})",
       {},
       {}},
      {"sensor 1 only while sensor 2 is off",
       samples,
       "getTemperature",
       std::nullopt,
       R"({"secondSensor":false,"1":{"time":[1700000000.5],"voltage":[0.5],"temperature":[4.25]}})",
       {},
       {}},
      {"both sensors",
       second,
       "getTemperature",
       std::nullopt,
       R"({"secondSensor":true,"1":{"time":[1700000000.5],"voltage":[0.5],"temperature":[4.25]},)"
       R"("2":{"time":[1700000001],"voltage":[1.5],"temperature":[77]}})",
       {},
       {}},
      {"file names, sensor 2 off",
       {},
       "getCalibrationFileNames",
       std::nullopt,
       R"({"sensor1":"Default","sensor2":"Default"})",
       {},
       {}},
      {"file names of loaded tables",
       [](MethodHarness& h) {
         h.ctx.Settings->Temperature->Sensor2Data.Calibration.Set("<diode>.tdv", {0, 1}, {300, 4});
       },
       "getCalibrationFileNames",
       std::nullopt,
       R"({"sensor1":"Default","sensor2":"\u003cdiode\u003e.tdv"})",
       {},
       {}},
      {"second sensor off by default", {}, "getSecondSensorEnabled", std::nullopt, "false", {}, {}},
      {"switch on, saved",
       {},
       "setSecondSensorEnabled",
       R"({"value":true})",
       R"({"value":true})",
       {},
       secondIs(true),
       true},
      {"empty params switch off",
       second,
       "setSecondSensorEnabled",
       R"({})",
       R"({"value":false})",
       {},
       secondIs(false),
       true},
      {"a text",
       {},
       "setSecondSensorEnabled",
       R"({"value":"yes"})",
       {},
       ErrorText(kSensor, R"(json: member "value": json: cannot decode string into bool)"),
       secondIs(false)},
      {"no params",
       second,
       "setSecondSensorEnabled",
       std::nullopt,
       {},
       ErrorText(rpc::ErrInvalidParams),
       secondIs(true)},
  });
}

TEST(DeviceMethods, DebugChannel) {
  // `SetDebugChannel` returns an error that is empty on success. Every row using this setup starts
  // with rank 3 as the one debug channel.
  auto three = [](MethodHarness& h) { ASSERT_FALSE(h.ctx.Settings->Channels.SetDebugChannel(3)); };
  auto debugIs = [](std::vector<std::uint32_t> want) {
    return [want](MethodHarness& h) { EXPECT_EQ(DebugRanks(h), want); };
  };
  const auto kLog = rpc::ErrInvalidLogRequestParameters;
  // At most one channel is in debug at a time, and setting a new rank moves the flag there.
  // Turning debug off, or naming an unknown rank, clears every flag without reporting an error.
  // Rejected requests leave rank 3 set.
  RunCases({
      {"one debug channel", {}, "setChannelLog", R"({"debug":true,"rank":3})", {}, {}, debugIs({3})},
      {"moves to another channel", three, "setChannelLog", R"({"debug":true,"rank":12})", {}, {}, debugIs({12})},
      {"off clears, rank ignored", three, "setChannelLog", R"({"debug":false,"rank":5})", {}, {}, debugIs({})},
      {"missing debug reads as off", three, "setChannelLog", R"({})", {}, {}, debugIs({})},
      {"unknown rank clears all, not reported",
       three,
       "setChannelLog",
       R"({"debug":true,"rank":99})",
       {},
       {},
       debugIs({})},
      {"on without rank",
       three,
       "setChannelLog",
       R"({"debug":true})",
       {},
       ErrorText(rpc::ErrDebugLogMissingChannelRank),
       debugIs({3})},
      {"on with null rank",
       three,
       "setChannelLog",
       R"({"debug":true,"rank":null})",
       {},
       ErrorText(rpc::ErrDebugLogMissingChannelRank),
       debugIs({3})},
      {"debug a text",
       three,
       "setChannelLog",
       R"({"debug":"on","rank":1})",
       {},
       ErrorText(kLog, R"(json: member "debug": json: cannot decode string into bool)"),
       debugIs({3})},
      {"negative rank",
       three,
       "setChannelLog",
       R"({"debug":true,"rank":-3})",
       {},
       ErrorText(kLog, R"(json: member "rank": json: cannot decode number -3 into uint32)"),
       debugIs({3})},
      {"no params", three, "setChannelLog", std::nullopt, {}, ErrorText(rpc::ErrInvalidParams), debugIs({3})},
  });
}

}  // namespace
