/*
 * Tests AppContext's Start and Close against fakes that print a bracketed mark on standard output
 * for each call. Capturing stdout therefore yields one ordered record of the context's progress
 * lines and the calls made between them. Fakes::Install wires a recorder, temperature writer, both
 * link proxies and two client sinks into a context, while the HTTP server and simulation are hooks
 * replaced by lambdas. As the tests show, Start loads temperature history, then starts the
 * temperature writer, the MCU link, the CU link and the simulation. Only after all of these does
 * it create ErrorChan and launch the listener. Close prints each step's line before that step and
 * carries on past failures.
 */
#include "shared/AppContext.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/ChannelUnit.hpp"
#include "shared/MicroControllerUnit.hpp"
#include "shared/Settings.hpp"
#include "shared/TemperatureSettings.hpp"
#include "support/FakeCommandRunner.hpp"
#include "support/LogCapture.hpp"
#include "support/TempDir.hpp"

namespace {

using namespace std::chrono_literals;

// Close prints these seven lines in this order even with no part installed. Later tests check that
// each step's marks land after its own line.
const char* const kCloseLines =
    "Closing...\n"
    "Stop Recording if still running...\n"
    "Stop Temperature Recorder...\n"
    "Closing CU Proxy...\n"
    "Closing MCU Proxy...\n"
    "Closing WS Clients...\n"
    "Shutting down HTTP server...\n";

// The fakes print what is done to them on standard output, so the captured
// output shows the order of the close's lines and its steps together.
void Mark(const std::string& what) { std::puts(("[" + what + "]").c_str()); }

// Answers that it is not running. Close still calls Stop, as the expected output shows.
struct FakeRecorder : shared::DataRecorder {
  bool IsRunning() override { return false; }
  void Start() override { Mark("recorder start"); }
  void Stop() override { Mark("recorder stop"); }
  void Write(std::int64_t, std::vector<helpers::IntegratedData>) override {}
};

// Hands three samples to the callback and only then returns loadErr, so a failing load still
// delivers its samples.
struct FakeTemperature : shared::TemperatureWriter {
  // Left default-constructed it is falsy, which Start treats as success.
  helpers::Error loadErr;
  helpers::Error LoadHistory(const SampleFunc& sample) override {
    Mark("temperature load");
    // The arguments are sensor number, time, voltage and temperature, as the replay test reads
    // them back from Sensor1Data.
    sample(1, 1.0, 0.5, 4.2);
    sample(2, 1.0, 0.6, 40.0);
    sample(7, 1.0, 0.7, 300.0);  // not a sensor of the system: ignored
    return loadErr;
  }
  void Start() override { Mark("temperature start"); }
  void Stop() override { Mark("temperature stop"); }
  void Write(std::uint8_t, double, double, double) override {}
};

// Close always fails, which lets the Close test show that later steps still run.
struct FakeCU : shared::Proxy {
  // Set by a case to make the CU link fail to listen.
  helpers::Error startErr;
  helpers::Error Close() override {
    Mark("cu close");
    return helpers::Error("cu close failed");  // dropped by the close
  }
  helpers::Error Start(const shared::CUProxyParts&) override {
    Mark("cu start");
    return startErr;
  }
};

// Close succeeds. startErr lets a case fail the MCU link before the CU link is tried.
struct FakeMCU : shared::MCUProxy {
  helpers::Error startErr;
  helpers::Error Close() override {
    Mark("mcu close");
    return {};
  }
  helpers::Error SetStatus(std::uint8_t, std::uint8_t) override { return {}; }
  helpers::Error SetStatusALL(std::uint8_t) override { return {}; }
  helpers::Error Start(const shared::MCUProxyParts&) override {
    Mark("mcu start");
    return startErr;
  }
};

// The name tells the two client sinks' CloseAll marks apart in the output.
struct FakeClients : shared::FrameSink {
  explicit FakeClients(std::string n) : name(std::move(n)) {}
  std::string name;
  void CloseAll() override { Mark(name + " close all"); }
  void SendAll(std::string) override {}
  void SendAllBinary(std::string) override {}
};

// Keeps the fakes as their own types so tests can set loadErr or startErr after Install. The
// context receives copies of these same shared pointers.
struct Fakes {
  std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
  std::shared_ptr<FakeTemperature> temperature = std::make_shared<FakeTemperature>();
  std::shared_ptr<FakeCU> cu = std::make_shared<FakeCU>();
  std::shared_ptr<FakeMCU> mcu = std::make_shared<FakeMCU>();

  // The client sinks are created here and not kept, because tests observe them only through their
  // marks.
  void Install(shared::AppContext& ctx) {
    ctx.Recorder = recorder;
    ctx.TemperatureRecorder = temperature;
    ctx.UDPProxies.CU = cu;
    ctx.UDPProxies.MCU = mcu;
    ctx.WSClients.Counts = std::make_shared<FakeClients>("counts");
    ctx.WSClients.Updates = std::make_shared<FakeClients>("updates");
  }
};

// With nothing installed, Close prints every step line and nothing else, so each step skips an
// absent part quietly.
TEST(AppContextClose, NothingBuiltPrintsEveryLineInOrder) {
  shared::AppContext ctx;
  testing::internal::CaptureStdout();
  ctx.Close();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kCloseLines);
}

TEST(AppContextClose, StepsFollowTheirLines) {
  shared::AppContext ctx;
  Fakes f;
  f.Install(ctx);
  std::vector<std::string> shutdowns;
  // Records each timeout it is given, then fails. The test can then check for one call with 5
  // seconds and the printed failure.
  ctx.HTTP.Shutdown = [&](std::chrono::seconds timeout) {
    shutdowns.push_back(std::to_string(timeout.count()));
    return helpers::Error("context deadline exceeded");
  };
  testing::internal::CaptureStdout();
  ctx.Close();
  // Each mark follows its own line and precedes the next. The CU close error is not printed, but
  // the HTTP shutdown error is.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Closing...\n"
            "Stop Recording if still running...\n[recorder stop]\n"
            "Stop Temperature Recorder...\n[temperature stop]\n"
            "Closing CU Proxy...\n[cu close]\n"
            "Closing MCU Proxy...\n[mcu close]\n"
            "Closing WS Clients...\n[counts close all]\n[updates close all]\n"
            "Shutting down HTTP server...\n"
            "HTTP server shutdown failed: context deadline exceeded\n");
  EXPECT_EQ(shutdowns, std::vector<std::string>{"5"});
}

// Start with no parts still succeeds and makes the error queue with capacity 5.
TEST(AppContextStart, NothingBuiltSucceedsAndCreatesTheErrorQueue) {
  shared::AppContext ctx;
  EXPECT_FALSE(ctx.Start());
  ASSERT_TRUE(ctx.ErrorChan);
  EXPECT_EQ(ctx.ErrorChan->Capacity(), 5u);
}

// A history load error becomes one WARN log line and does not fail Start. The marks show the order
// load, temperature start, MCU start, CU start.
TEST(AppContextStart, OrderAndHistoryFailureOnlyLogged) {
  testsupport::LogCapture log;
  shared::AppContext ctx;
  Fakes f;
  f.Install(ctx);
  f.temperature->loadErr = helpers::Error("no such file");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ctx.Start());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[temperature load]\n[temperature start]\n[mcu start]\n[cu start]\n");
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN temperature recorder: failed to load history: no such file\n"), std::string::npos)
      << lines[0];
}

// A settings model with channels on the given racks, as loaded from a document.
std::shared_ptr<shared::Settings> SettingsWith(const testsupport::TempDir& dir, testsupport::FakeCommandRunner& runner,
                                               const std::vector<std::pair<std::uint8_t, std::uint8_t>>& ids) {
  // Every external command answers with empty output, so NewSettings can build in the test.
  runner.OnAny(testsupport::FakeCommandRunner::Output(""));
  auto s = shared::NewSettings(dir / "config.json", "1.3.1", "test", shared::SettingsEnv{&runner, nullptr});
  EXPECT_TRUE(s.Ok());
  if (!s.Ok()) return nullptr;
  // AddChannel returns a falsy error on success. The MCU list is then rebuilt from the channels so
  // racks follow the (mcu, cu) pairs given.
  for (const auto& [mcu, cu] : ids) EXPECT_FALSE((*s)->Channels.AddChannel(mcu, cu));
  (*s)->Mcus.FromChannels((*s)->Channels);
  return *s;
}

TEST(AppContextStart, StoredHistoryIsReplayedIntoTheSensors) {
  testsupport::TempDir dir;
  testsupport::FakeCommandRunner runner;
  shared::AppContext ctx;
  Fakes f;
  f.Install(ctx);
  ctx.Settings = SettingsWith(dir, runner, {{1, 1}});
  ASSERT_TRUE(ctx.Settings);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ctx.Start());
  // Read only to end the capture; the output is not checked here.
  testing::internal::GetCapturedStdout();

  // Samples are taken as stored (no calibration); sensor 2 is filled even
  // while it is disabled; a sensor number the system lacks is dropped.
  const auto& temp = *ctx.Settings->Temperature;
  const auto s1 = temp.Sensor1Data.GetRequest();
  EXPECT_EQ(s1.Time, std::vector<double>{1.0});
  EXPECT_EQ(s1.Voltage, std::vector<double>{0.5});
  EXPECT_EQ(s1.Temperature, std::vector<double>{4.2});
  const auto s2 = temp.Sensor2Data.GetRequest();
  EXPECT_EQ(s2.Voltage, std::vector<double>{0.6});
  EXPECT_EQ(s2.Temperature, std::vector<double>{40.0});
}

// The simulation starts only when Config.Simulation is set. It receives the channels grouped by
// rack along with the StartSynced flag, and its error becomes Start's result.
TEST(AppContextStart, SimulatedBoardsFollowTheRacksOfTheChannels) {
  testsupport::TempDir dir;
  testsupport::FakeCommandRunner runner;
  struct Case {
    const char* label;
    bool simulation;
    bool startSynced;
    helpers::Error startErr;
    bool called;
  };
  const Case cases[] = {
      {"simulation", true, false, {}, true},
      {"start synced", true, true, {}, true},
      {"no simulation", false, false, {}, false},
      {"start fails", true, false, helpers::Error("listen udp :5998: in use"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    shared::AppContext ctx;
    Fakes f;
    f.Install(ctx);
    // The (mcu, cu) pairs are given unsorted across two racks, so grouping must gather rack 1 with
    // 1 and 12 and rack 3 with 2 and 11.
    ctx.Settings = SettingsWith(dir, runner, {{3, 2}, {1, 12}, {1, 1}, {3, 11}});
    ASSERT_TRUE(ctx.Settings);
    ctx.Config.Simulation = c.simulation;
    ctx.Config.StartSynced = c.startSynced;
    std::optional<std::map<std::uint8_t, std::vector<std::uint8_t>>> layout;
    std::optional<bool> synced;
    // Marks the call, stores what it received and returns the case's error, so a failure travels
    // back through Start.
    ctx.StartSimulation = [&](std::map<std::uint8_t, std::vector<std::uint8_t>> racks, bool startSynced) {
      Mark("simulation start");
      layout = std::move(racks);
      synced = startSynced;
      return c.startErr;
    };
    testing::internal::CaptureStdout();
    const helpers::Error err = ctx.Start();
    const std::string out = testing::internal::GetCapturedStdout();
    // Comparing texts also covers the success cases, where both sides are empty errors.
    EXPECT_EQ(err.Text(), c.startErr.Text());
    ASSERT_EQ(layout.has_value(), c.called);
    if (!c.called) continue;
    // After both links listen; one entry per rack with its channel units.
    EXPECT_NE(out.find("[cu start]\n[simulation start]\n"), std::string::npos) << out;
    // Units within a rack are sorted before comparing, so the test does not depend on their order.
    for (auto& [mcu, cus] : *layout) std::sort(cus.begin(), cus.end());
    const std::map<std::uint8_t, std::vector<std::uint8_t>> want = {{1, {1, 12}}, {3, {2, 11}}};
    EXPECT_EQ(*layout, want);
    EXPECT_EQ(*synced, c.startSynced);
    EXPECT_EQ(static_cast<bool>(ctx.ErrorChan), !c.startErr);  // a failure stops the start before the listener
  }
}

// A link that cannot listen ends Start with that link's error before any later part starts.
// ErrorChan is not created and Serve is not called. Close afterwards still runs every step.
TEST(AppContextStart, LinkFailureAbortsAndCloseIsStillComplete) {
  struct Case {
    const char* label;
    bool mcuFails;
    const char* startOutput;
    const char* err;
  };
  const Case cases[] = {
      {"MCU port taken", true, "[temperature load]\n[temperature start]\n[mcu start]\n", "listen udp :5006: in use"},
      {"CU port taken", false, "[temperature load]\n[temperature start]\n[mcu start]\n[cu start]\n",
       "listen udp :5005: in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    shared::AppContext ctx;
    Fakes f;
    f.Install(ctx);
    bool served = false;
    ctx.HTTP.Serve = [&served](int) {
      served = true;
      return helpers::Error();
    };
    (c.mcuFails ? f.mcu->startErr : f.cu->startErr) = helpers::Error(c.err);
    testing::internal::CaptureStdout();
    const helpers::Error err = ctx.Start();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.startOutput);
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_FALSE(ctx.ErrorChan);  // the listener was never launched
    EXPECT_FALSE(served);

    testing::internal::CaptureStdout();
    ctx.Close();
    const std::string out = testing::internal::GetCapturedStdout();
    // Each line is searched from the previous hit, so the lines must appear in this order, with
    // any marks allowed between them.
    std::size_t from = 0;
    for (const char* line : {"Closing...\n", "Stop Recording if still running...\n", "Stop Temperature Recorder...\n",
                             "Closing CU Proxy...\n", "Closing MCU Proxy...\n", "Closing WS Clients...\n",
                             "Shutting down HTTP server...\n"}) {
      const auto at = out.find(line, from);
      ASSERT_NE(at, std::string::npos) << line << " in\n" << out;
      from = at;
    }
  }
}

// Serve's failure arrives on ErrorChan rather than as Start's result. Ports 0, -1 and 70000 are
// refused with "invalid port" before Serve is ever called.
TEST(AppContextStart, ListenerFailureArrivesOnErrorChan) {
  testsupport::LogCapture log;
  struct Case {
    int port;
    bool serveCalled;
    const char* err;
  };
  const Case cases[] = {
      {8080, true, "listen tcp :8080: address already in use"},
      {70000, false, "listen tcp :70000: invalid port"},  // never wrapped onto 4464
      {0, false, "listen tcp :0: invalid port"},
      {-1, false, "listen tcp :-1: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    shared::AppContext ctx;
    ctx.Config.Port = c.port;
    // Held by shared_ptr and captured by value, so the hook owns its slot whenever it runs, even
    // after Start has returned.
    auto calledWith = std::make_shared<std::optional<int>>();
    ctx.HTTP.Serve = [calledWith](int port) {
      *calledWith = port;
      return helpers::Error("listen tcp :" + std::to_string(port) + ": address already in use");
    };
    ASSERT_FALSE(ctx.Start());
    ASSERT_TRUE(ctx.ErrorChan);
    // Still open at this point, so RecvUntil below can wait for the failure.
    ASSERT_FALSE(ctx.ErrorChan->Closed());
    helpers::ChanStatus st{};
    // Waits up to ten seconds for the listener's error; st receives how the wait ended.
    auto got = ctx.ErrorChan->RecvUntil(std::chrono::steady_clock::now() + 10s, &st);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Text(), c.err);
    EXPECT_EQ(calledWith->has_value(), c.serveCalled);
  }
}

}  // namespace
