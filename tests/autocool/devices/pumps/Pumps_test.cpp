// Both pump-station drivers against a fake bridge: every operation's request
// sequence, where a failure stops it and the text it fails with.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "autocool/devices/pumps/Edwards.hpp"
#include "autocool/devices/pumps/Tolva.hpp"
#include "support/FakeBridge.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeBridge;

// This is passed to NewTolva in place of Tolva::kValveSettle (5 s), so OpenValve's wait before
// reading back stays short in these tests.
constexpr auto kSettle = 50ms;

enum class Kind { Tolva, Edwards };

// Returns null when construction fails, which callers catch with ASSERT_TRUE. Only Tolva takes a
// settle time. Both drivers get a 2 s request limit.
std::shared_ptr<autocool::Main> Make(Kind kind, std::uint16_t port) {
  if (kind == Kind::Tolva) {
    auto p = pumps::NewTolva("127.0.0.1", port, 2s, kSettle);
    return p.Ok() ? std::shared_ptr<autocool::Main>(*p) : nullptr;
  }
  auto p = pumps::NewEdwards("127.0.0.1", port, 2s);
  return p.Ok() ? std::shared_ptr<autocool::Main>(*p) : nullptr;
}

class PumpsTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of this suite, so the drivers' clients are built after the
  // transport is initialised.
  static void SetUpTestSuite() { autocool::devices::helpers::InitHttpTransport(); }
};

// Each case scripts replies for some request lines, runs one operation on a fresh bridge and
// driver, then checks the error text and the exact request lines. A failure stops the sequence:
// when Tolva's turbo fails in Complete, only valveOff and turboOff are sent and backingOff never
// is. The failure text is the operation's own prefix, then ": ", then the client's error.
TEST_F(PumpsTest, OperationSequencesAndFailures) {
  using Op = std::function<helpers::Error(autocool::Main&)>;
  const Op closeBallast = [](autocool::Main& m) { return m.CloseBallastValve(); };
  const Op complete = [](autocool::Main& m) { return m.Complete(); };
  const Op foreVacuum = [](autocool::Main& m) { return m.CreateForeVacuum(); };
  const Op vacuum = [](autocool::Main& m) { return m.CreateVacuum(); };
  const Op openValve = [](autocool::Main& m) { return m.OpenValve(); };
  const Op shutDown = [](autocool::Main& m) { return m.ShutDown(); };
  const Op vent = [](autocool::Main& m) { return m.Vent(); };

  const std::string valveOff = "POST /switch/valve/turn_off", turboOff = "POST /switch/turbo/turn_off",
                    backingOff = "POST /switch/backing_pump/turn_off",
                    ballastOff = "POST /switch/ballast_valve/turn_off",
                    ballastOn = "POST /switch/ballast_valve/turn_on", backingOn = "POST /switch/backing_pump/turn_on",
                    valveOn = "POST /switch/valve/turn_on", valveRead = "GET /switch/valve",
                    turboOn = "POST /switch/turbo/turn_on", vValveOff = "POST /switch/vacuum_valve/turn_off",
                    vValveOn = "POST /switch/vacuum_valve/turn_on", speed0 = "POST /number/backing_pump/set?value=0",
                    speed2400 = "POST /number/backing_pump/set?value=2400";
  // This is the client error for a 500, with the ": " that joins it to each operation's prefix.
  const std::string e500 = ": received status code 500";

  // Tolva switches the backing pump and uses a ballast valve. Edwards instead sets the pump speed
  // (2400 to start, 0 to stop), drives "vacuum_valve", and has a CloseBallastValve that sends
  // nothing and succeeds. Tolva's shutdown closes the ballast valve last. Vent sends nothing on
  // either driver and fails.
  struct Case {
    const char* name;
    Kind kind;
    Op op;
    // Each entry pairs a request line with the reply the bridge gives it. A reply written as {500}
    // sets only the status. The "backing fails" case uses 204 to show that a 2xx other than 200
    // also fails.
    std::vector<std::pair<std::string, FakeBridge::Reply>> scripts;
    std::vector<std::string> lines;
    // Empty for a success, which is the Text() of an operation that returned no error.
    std::string error;
  } cases[] = {
      {"tolva close ballast", Kind::Tolva, closeBallast, {}, {ballastOff}, ""},
      {"tolva close ballast fails",
       Kind::Tolva,
       closeBallast,
       {{ballastOff, {500}}},
       {ballastOff},
       "could not close ballast valve" + e500},
      {"tolva complete", Kind::Tolva, complete, {}, {valveOff, turboOff, backingOff}, ""},
      {"tolva complete valve fails",
       Kind::Tolva,
       complete,
       {{valveOff, {500}}},
       {valveOff},
       "could not close valve" + e500},
      {"tolva complete turbo fails",
       Kind::Tolva,
       complete,
       {{turboOff, {500}}},
       {valveOff, turboOff},
       "could not stop turbo" + e500},
      {"tolva complete backing fails",
       Kind::Tolva,
       complete,
       {{backingOff, {204}}},
       {valveOff, turboOff, backingOff},
       "could not stop backingpump: received status code 204"},
      {"tolva fore vacuum", Kind::Tolva, foreVacuum, {}, {ballastOn, backingOn}, ""},
      {"tolva fore vacuum ballast fails",
       Kind::Tolva,
       foreVacuum,
       {{ballastOn, {500}}},
       {ballastOn},
       "could not open ballast valve" + e500},
      {"tolva fore vacuum backing fails",
       Kind::Tolva,
       foreVacuum,
       {{backingOn, {500}}},
       {ballastOn, backingOn},
       "could not start backingpump" + e500},
      {"tolva vacuum", Kind::Tolva, vacuum, {}, {turboOn}, ""},
      {"tolva vacuum fails", Kind::Tolva, vacuum, {{turboOn, {500}}}, {turboOn}, "could not start turbo" + e500},
      {"tolva open valve", Kind::Tolva, openValve, {}, {valveOn, valveRead}, ""},
      {"tolva open valve fails", Kind::Tolva, openValve, {{valveOn, {500}}}, {valveOn}, "could not open valve" + e500},
      {"tolva valve read fails",
       Kind::Tolva,
       openValve,
       {{valveRead, {500}}},
       {valveOn, valveRead},
       "could not get valve state" + e500},
      {"tolva valve read not a bool",
       Kind::Tolva,
       openValve,
       {{valveRead, {200, R"({"value": "on"})"}}},
       {valveOn, valveRead},
       "could not get valve state: could not parse value to bool"},
      {"tolva valve stays shut",
       Kind::Tolva,
       openValve,
       {{valveRead, {200, R"({"value": false})"}}},
       {valveOn, valveRead},
       "valve did not open"},
      {"tolva shut down", Kind::Tolva, shutDown, {}, {valveOff, turboOff, backingOff, ballastOff}, ""},
      {"tolva shut down valve fails",
       Kind::Tolva,
       shutDown,
       {{valveOff, {500}}},
       {valveOff},
       "could not close valve" + e500},
      {"tolva shut down ballast fails",
       Kind::Tolva,
       shutDown,
       {{ballastOff, {500}}},
       {valveOff, turboOff, backingOff, ballastOff},
       "could not set ballast valve state" + e500},
      {"tolva vent", Kind::Tolva, vent, {}, {}, "venting not supported"},
      {"edwards close ballast", Kind::Edwards, closeBallast, {}, {}, ""},
      {"edwards complete", Kind::Edwards, complete, {}, {vValveOff, turboOff, speed0}, ""},
      {"edwards complete valve fails",
       Kind::Edwards,
       complete,
       {{vValveOff, {500}}},
       {vValveOff},
       "could not close valve" + e500},
      {"edwards complete turbo fails",
       Kind::Edwards,
       complete,
       {{turboOff, {500}}},
       {vValveOff, turboOff},
       "could not stop turbo" + e500},
      {"edwards complete speed fails",
       Kind::Edwards,
       complete,
       {{speed0, {500}}},
       {vValveOff, turboOff, speed0},
       "could not stop backingpump" + e500},
      {"edwards fore vacuum", Kind::Edwards, foreVacuum, {}, {speed2400}, ""},
      {"edwards fore vacuum fails",
       Kind::Edwards,
       foreVacuum,
       {{speed2400, {500}}},
       {speed2400},
       "could not set backingpump speed" + e500},
      {"edwards vacuum", Kind::Edwards, vacuum, {}, {turboOn}, ""},
      {"edwards vacuum fails", Kind::Edwards, vacuum, {{turboOn, {500}}}, {turboOn}, "could not start turbo" + e500},
      {"edwards open valve", Kind::Edwards, openValve, {}, {vValveOn}, ""},
      {"edwards open valve fails",
       Kind::Edwards,
       openValve,
       {{vValveOn, {500}}},
       {vValveOn},
       "could not open valve" + e500},
      {"edwards shut down", Kind::Edwards, shutDown, {}, {vValveOff, turboOff, speed0}, ""},
      {"edwards vent", Kind::Edwards, vent, {}, {}, "venting not supported"},
  };
  // Each case gets a new bridge, so its line log holds only that case's requests.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridge bridge;
    for (const auto& [line, reply] : c.scripts) bridge.Script(line, reply);
    // Tolva's OpenValve reads the valve back after turning it on, so the switch starts off. A
    // scripted reply for "GET /switch/valve" then decides what the read sees: a non-bool value
    // fails the parse, and false gives "valve did not open".
    if (c.kind == Kind::Tolva) bridge.SetSwitch("switch/valve", false);
    auto main = Make(c.kind, bridge.Port());
    ASSERT_TRUE(main);
    EXPECT_EQ(c.op(*main).Text(), c.error);
    EXPECT_EQ(bridge.Lines(), c.lines);
  }
}

// Timing the call checks that OpenValve waits at least the settle time it was given before reading
// the valve back. The valve ends on, and the product's own constant is 5 s.
TEST_F(PumpsTest, TolvaReadsTheValveBackAfterSettling) {
  FakeBridge bridge;
  auto tolva = Make(Kind::Tolva, bridge.Port());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(tolva->OpenValve());
  EXPECT_GE(std::chrono::steady_clock::now() - start, kSettle);
  EXPECT_EQ(bridge.Switch("switch/valve"), true);
  EXPECT_EQ(pumps::Tolva::kValveSettle, 5s);
}

// Only Tolva has a ballast valve. Tolva reports pressure as a fixed 2000.0 without a request.
// Tolva's speed comes from "sensor/speed", Edwards' from "sensor/turbo_status", and Edwards'
// pressure from "sensor/pressure".
TEST_F(PumpsTest, Readings) {
  FakeBridge bridge;
  auto tolva = Make(Kind::Tolva, bridge.Port());
  auto edwards = Make(Kind::Edwards, bridge.Port());
  EXPECT_TRUE(tolva->HasBallastValve());
  EXPECT_FALSE(edwards->HasBallastValve());

  // Tolva has no pressure sensor: a fixed value without a request.
  const auto p = tolva->GetPressure();
  EXPECT_EQ(p.Value, 2000.0);
  EXPECT_FALSE(p.Err);
  EXPECT_TRUE(bridge.Lines().empty());

  bridge.SetValue("sensor/speed", "812.5");
  bridge.SetValue("sensor/turbo_status", "1450");
  bridge.SetValue("sensor/pressure", "0.00042");
  EXPECT_EQ(tolva->GetRPS().Value, 812.5);
  EXPECT_EQ(edwards->GetRPS().Value, 1450);
  EXPECT_EQ(edwards->GetPressure().Value, 0.00042);
  EXPECT_EQ(bridge.Lines(),
            (std::vector<std::string>{"GET /sensor/speed", "GET /sensor/turbo_status", "GET /sensor/pressure"}));

  // On any failure both drivers report a speed of 0. Edwards' pressure is 3000 when the request or
  // the JSON decode fails, but 0 when a value decodes and is not a number, as with "x" or true.
  struct Case {
    const char* body;
    int status;
    double rps;       // Tolva and Edwards speed
    double pressure;  // Edwards
    const char* error;
  } cases[] = {
      {R"({"value": "x"})", 200, 0, 0, "could not parse value to float"},
      {R"({"value": true})", 200, 0, 0, "could not parse value to float"},
      {"", 500, 0, 3000, "received status code 500"},
      {"junk", 200, 0, 3000, "json: invalid document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    bridge.Script("GET /sensor/speed", {c.status, c.body});
    bridge.Script("GET /sensor/turbo_status", {c.status, c.body});
    bridge.Script("GET /sensor/pressure", {c.status, c.body});
    // The same expectations apply to both drivers, since each speed read fails in the same way.
    for (const auto& r : {tolva->GetRPS(), edwards->GetRPS()}) {
      EXPECT_EQ(r.Value, c.rps);
      EXPECT_EQ(r.Err.Text().rfind(c.error, 0), 0u) << r.Err.Text();
    }
    const auto pr = edwards->GetPressure();
    EXPECT_EQ(pr.Value, c.pressure);
    EXPECT_EQ(pr.Err.Text().rfind(c.error, 0), 0u) << pr.Err.Text();
  }
}

// An unreachable bridge gives the same 3000 pressure as a failed status, with the error set.
TEST_F(PumpsTest, EdwardsUnreachableReportsItsFailedPressure) {
  int port = 0;
  {
    FakeBridge gone;
    port = gone.Port();
  }
  auto edwards = pumps::NewEdwards("127.0.0.1", port, 300ms);
  ASSERT_TRUE(edwards.Ok());
  const auto p = (*edwards)->GetPressure();
  EXPECT_EQ(p.Value, 3000.0);
  EXPECT_TRUE(p.Err);
}

// Speeds are truncated toward zero before sending, so 1200.9 becomes 1200 and -1.5 becomes -1. A
// negative speed is sent as it is.
TEST_F(PumpsTest, EdwardsSpeedIsTruncatedTowardZero) {
  FakeBridge bridge;
  auto edwards = pumps::NewEdwards("127.0.0.1", bridge.Port(), 2s);
  ASSERT_TRUE(edwards.Ok());
  EXPECT_FALSE((*edwards)->SetBackingPumpSpeed(1200.9));
  EXPECT_FALSE((*edwards)->SetBackingPumpSpeed(-1.5));
  EXPECT_EQ(bridge.Lines(), (std::vector<std::string>{"POST /number/backing_pump/set?value=1200",
                                                      "POST /number/backing_pump/set?value=-1"}));
}

}  // namespace
