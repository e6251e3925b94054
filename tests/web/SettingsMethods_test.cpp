// The settings, document and system methods through POST "/api" on loopback,
// with the real method table: each method's main path, its error forms and
// the edge cases that matter, as request → status and exact reply bytes, and
// the stored value or file where it changes. Restarts and their waits are
// caught by the restart hooks; network tools by a fake runner.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "helpers/DropCounters.hpp"
#include "helpers/Json.hpp"
#include "helpers/Paths.hpp"
#include "helpers/Restart.hpp"
#include "helpers/Timezone.hpp"
#include "shared/AppContext.hpp"
#include "shared/Settings.hpp"
#include "support/Eventually.hpp"
#include "support/FakeBroadcaster.hpp"
#include "support/FakeCommandRunner.hpp"
#include "support/FakeDataRecorder.hpp"
#include "support/HttpTestClient.hpp"
#include "support/LogCapture.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"
#include "web/Api.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeCommandRunner;

// Status and raw body of one HTTP reply; both stay zero and empty when the fetch itself fails.
struct Reply {
  unsigned status = 0;
  std::string body;
};

class Methods : public ::testing::Test {
 protected:
  // The order matters. The zone is set before InitConfig, and the restart hooks and timer are
  // installed before the server takes its first request, so no method can reach a missing hook.
  void SetUp() override {
    // A falsy return means the zone was set; getBackend later reports "Europe/Amsterdam".
    ASSERT_FALSE(helpers::SetTimezone("Europe/Amsterdam"));
    // bootRunner serves only settings initialisation and refuses every command there. The methods
    // under test use runner instead, which each test programs itself.
    bootRunner.OnAny(FakeCommandRunner::Fails(helpers::Error("no network tools here")));
    shared::SettingsEnv env;
    env.Runner = &bootRunner;
    env.Clock = clock;
    // The version and commit strings passed here come back from getBackend as "version" and
    // "commitId".
    auto s = shared::InitConfig(Doc(), "1.3.1", "abc", env);
    ASSERT_TRUE(s.Ok()) << s.Err().Text();
    ctx.Settings = *s;
    ctx.WSClients.Updates = updates;
    ctx.Recorder = recorder;
    ctx.Runner = &runner;
    // getLog reads server.log from this directory.
    paths.LOG = dir / "logs";
    std::filesystem::create_directories(paths.LOG);
    // The context gets its own copy of paths, made at this point. Later changes to the member
    // reach it only if they are made before this line.
    ctx.Paths = std::make_shared<helpers::Paths>(paths);
    // The restart runs on a thread of its own that nobody joins: the hooks
    // keep what they touch alive, so that one still under way when the test
    // ends never touches a destroyed fixture.
    helpers::SetRestartHooks(
        [h = hooks](int) {
          {
            std::lock_guard lock(h->mu);
            // Counted under the lock, so WaitRestarts and Restarts on other threads see a
            // consistent value.
            ++h->restarts;
          }
          h->cv.notify_all();
          // The zero return is all the code under test gets back from a restart here; nothing
          // actually restarts.
          return 0;
        },
        [h = hooks](std::chrono::seconds s) {
          std::unique_lock lock(h->mu);
          // Every wait is recorded before it blocks, so a test can see that the wait began while
          // it is still being held.
          h->sleeps.push_back(s);
          h->cv.notify_all();
          // Blocks the calling thread until ReleaseSleeps clears holdSleeps.
          h->cv.wait(lock, [&] { return !h->holdSleeps; });
        });
    // The wait of a delayed reboot is a timer: it is recorded like a sleep,
    // and fires at once unless sleeps are held.
    helpers::SetRestartTimer([h = hooks](std::chrono::seconds s, std::function<void()> fire) {
      {
        std::lock_guard lock(h->mu);
        h->sleeps.push_back(s);
        h->cv.notify_all();
        if (h->holdSleeps) {
          // Kept for ReleaseSleeps to fire later, and nothing is recorded as fired yet.
          h->heldTimers.push_back(std::move(fire));
          return;
        }
      }
      // Runs outside the lock, because firing reaches the restart hook, which takes the same
      // non-recursive mutex.
      fire();
    });
    // Binds the real API handler to ctx, so tests can both call methods over HTTP and inspect
    // ctx.Settings directly.
    server.Post("/api", web::ApiHandlerAdapter(ctx));
    // A falsy return means the server is listening; Port() then gives the chosen port.
    ASSERT_FALSE(server.StartOnFreePort("127.0.0.1"));
  }
  void TearDown() override {
    // Release comes first, so any request blocked in a held sleep or timer finishes before the
    // server shuts down.
    ReleaseSleeps();
    (void)server.Shutdown();  // the test is over either way
    // Clearing the hooks keeps a later test from reaching this fixture's state through them.
    helpers::SetRestartHooks({}, {});
    helpers::SetRestartTimer({});
    (void)helpers::SetTimezone("UTC");  // a known zone
  }

  // The settings document that InitConfig loads and every save writes, inside the test's temporary
  // directory.
  std::string Doc() const { return dir / "config.json"; }

  // One call; `params` is JSON text, or nullptr for none.
  Reply Call(const std::string& method, const char* params = nullptr) {
    // The id is always "t", which Ok, Empty and Err write back into the expected replies.
    std::string body = R"({"jsonrpc":"2.0","method":")" + method + R"(","id":"t")";
    if (params != nullptr) body += std::string(R"(,"params":)") + params;
    body += "}";
    auto r = testsupport::Fetch(server.Port(), "POST", "/api", body);
    // A failed fetch records a failure and returns an empty Reply, so the caller's own checks fail
    // instead of reading garbage.
    EXPECT_TRUE(r.has_value()) << method;
    if (!r) return {};
    EXPECT_EQ(r->Header("Content-Type"), "application/json") << method;
    return {r->status, r->body};
  }
  // Builds the exact reply bytes: jsonrpc, then result, then id, in the order the server writes
  // them.
  static std::string Ok(const std::string& result) {
    return R"({"jsonrpc":"2.0","result":)" + result + R"(,"id":"t"})";
  }
  static std::string Empty() { return R"({"jsonrpc":"2.0","id":"t"})"; }
  // Without withData, the message ends the error object. With it, the message becomes message, ":
  // " and data, and data is repeated as its own member. data is pasted in raw, so callers pass
  // text already escaped for JSON, such as \" inside raw strings.
  static std::string Err(int code, const std::string& message, const std::string& data = {}, bool withData = false) {
    std::string e = R"({"code":)" + std::to_string(code) + R"(,"message":")" + message;
    if (withData) e += ": " + data + R"(","data":")" + data;
    return R"({"jsonrpc":"2.0","error":)" + e + R"("},"id":"t"})";
  }
  static std::string ErrCause(int code, const std::string& message, const std::string& data) {
    return Err(code, message, data, true);
  }

  int Restarts() {
    std::lock_guard lock(mu);
    return restarts;
  }
  // Waits up to 10 s, because a restart may happen on a thread of its own after the reply has been
  // sent.
  bool WaitRestarts(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return restarts >= n; });
  }
  std::vector<std::chrono::seconds> Sleeps() {
    std::lock_guard lock(mu);
    return sleeps;
  }
  // Ends held sleeps and fires held timers.
  void ReleaseSleeps() {
    std::vector<std::function<void()>> fire;
    {
      std::lock_guard lock(mu);
      holdSleeps = false;
      // Held timers are swapped out under the lock and fired after it, since firing reaches the
      // restart hook, which locks mu.
      fire.swap(heldTimers);
    }
    cv.notify_all();
    for (auto& f : fire) f();
  }
  std::string FileText() const { return testsupport::ReadFile(Doc()); }
  // Reads the saved document's channel keys as numbers and sorts them, so tests compare the set of
  // ranks whatever order the keys are written in.
  std::vector<std::uint32_t> FileRanks() const {
    std::vector<std::uint32_t> out;
    const auto doc = nlohmann::json::parse(FileText());
    for (const auto& [k, v] : doc["channels"].items()) out.push_back(static_cast<std::uint32_t>(std::stoul(k)));
    std::sort(out.begin(), out.end());
    return out;
  }

  testsupport::TempDir dir;
  FakeCommandRunner bootRunner;
  FakeCommandRunner runner;
  // Drives the delayed save: nothing is written until the clock is advanced. Pending reports how
  // many saves are scheduled.
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  std::shared_ptr<testsupport::FakeBroadcaster> updates = std::make_shared<testsupport::FakeBroadcaster>();
  std::shared_ptr<testsupport::FakeDataRecorder> recorder = std::make_shared<testsupport::FakeDataRecorder>();
  helpers::Paths paths;
  shared::AppContext ctx;
  web::Server server;

  // What the restart hooks record, shared with them.
  struct HookState {
    std::mutex mu;
    std::condition_variable cv;
    int restarts = 0;
    std::vector<std::chrono::seconds> sleeps;
    bool holdSleeps = false;
    std::vector<std::function<void()>> heldTimers;
  };
  // Both the hook lambdas and the fixture hold this state, so a restart thread that outlives the
  // test still has valid state.
  std::shared_ptr<HookState> hooks = std::make_shared<HookState>();
  // These references bind during construction. That works only because hooks is declared, and so
  // built, before them.
  std::mutex& mu = hooks->mu;
  std::condition_variable& cv = hooks->cv;
  int& restarts = hooks->restarts;
  std::vector<std::chrono::seconds>& sleeps = hooks->sleeps;
  bool& holdSleeps = hooks->holdSleeps;
  std::vector<std::function<void()>>& heldTimers = hooks->heldTimers;
};

// ---------------------------------------------------------------- reading the settings

// The numbers of a channel's default entry spelled as the writer spells
// them: 32-bit floats at their shortest, 1e10 in plain digits, the bias
// currents as voltage / resistance.
TEST_F(Methods, GetChannelsPinsTheDefaultEntryOfChannelSeven) {
  const Reply r = Call("getChannels");
  ASSERT_EQ(r.status, 200u);
  const std::string seven =
      R"("7":{"mcuId":1,"cuId":7,"prescale":16,"triggerV":0.1,"triggerOffset":0.64,"triggerGain":0.325,"latchV":0.05,)"
      R"("latchFLow":0,"latchFHigh":10000000000,"unlatchT":100,"pgaGain":"0.25","inverted":true,"initialized":false,)"
      R"("powered":true,"cuStatus":0,"debug":false,"major":0,"minor":0,"resistorBias":69900,"resistorCryo":0,)"
      R"("resistorSeries":0,"resistorParallel":0,"biasI":0,"biasIStart":0,"biasIStop":0.000014306152,)"
      R"("biasIStep":0.0000014306152},)";
  EXPECT_NE(r.body.find(seven), std::string::npos) << r.body;
  // Twelve channels keyed by rank, in text order.
  const auto doc = nlohmann::json::parse(r.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc["result"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"1", "10", "11", "12", "2", "3", "4", "5", "6", "7", "8", "9"}));
  // The reply must start right at channel 1's mcuId, so the channel map is result itself, with
  // nothing before it.
  EXPECT_EQ(r.body.rfind(R"({"jsonrpc":"2.0","result":{"1":{"mcuId":1,)", 0), 0u);
}

TEST_F(Methods, ReadersTakeTheRecordingFlagFromTheRecorder) {
  for (bool running : {false, true}) {
    SCOPED_TRACE(running);
    recorder->running = running;
    const std::string flag = std::string(R"("isRecording":)") + (running ? "true" : "false");
    for (const char* method : {"getSettings", "getBackend"}) {
      // A non-object params value is accepted and ignored by both readers.
      const Reply r = Call(method, R"("ignored")");
      EXPECT_EQ(r.status, 200u) << method;
      EXPECT_NE(r.body.find(flag), std::string::npos) << method << ": " << r.body;
    }
  }
  const Reply b = Call("getBackend");
  // isRecording is true here because the loop left the recorder running. The match stops at
  // "time", whose value changes between calls.
  EXPECT_EQ(b.body.rfind(R"({"jsonrpc":"2.0","result":{"commitId":"abc","version":"1.3.1","mac":"","ivIntTime":1000,)"
                         R"("intTime":1000,"isRunning":false,"isRecording":true,"channelDebugId":"",)"
                         R"("timezone":"Europe/Amsterdam","shutdown":false,"serialNumber":"","time":)",
                         0),
            0u)
      << b.body;
  const Reply p = Call("getPlotSettings");
  EXPECT_EQ(p.status, 200u);
  // Only the opening member of the plot settings is fixed; the rest is checked by the schema test.
  EXPECT_EQ(p.body.rfind(R"({"jsonrpc":"2.0","result":{"high_performance_mode":)", 0), 0u) << p.body;
  const Reply s = Call("getSettings");
  EXPECT_EQ(s.body.rfind(R"({"jsonrpc":"2.0","result":{"backend":{"commitId":"abc",)", 0), 0u) << s.body;
  // Each member is only searched for anywhere in the body; their order is checked in
  // ReadRepliesFollowEveryChangePath.
  for (const char* member : {R"("autocool":{)", R"("channels":{"1":{)", R"("frontend":{)", R"("mcus":{"1":{"mcuId":1,)",
                             R"("plotting":{)", R"("temperature":{"secondSensor":false,)"}) {
    EXPECT_NE(s.body.find(member), std::string::npos) << member;
  }
}

// "getChannels" and the "channels", "autocool", "frontend" and "plotting" of
// "getSettings" reuse their encoding until what they show changes: each
// path by which it changes (requests, uploads, and the board links' reports,
// which call the same model operations) shows in the very next read, byte
// for byte as a fresh encoding. The members that are read fresh every time
// (the microcontrollers the MCU link reports, the backend's clock) follow
// as well.
TEST_F(Methods, ReadRepliesFollowEveryChangePath) {
  struct Case {
    const char* path;
    std::function<void()> change;
  };
  // Turns one request into a change step that expects status 200.
  const auto call = [this](const char* method, const char* params) {
    return [this, method, params] {
      const Reply r = Call(method, params);
      EXPECT_EQ(r.status, 200u) << method << ": " << r.body;
    };
  };
  // Goes straight to the model, outside the API, for the cases standing in for the board links.
  const auto channel = [this](std::uint32_t rank) { return ctx.Settings->Channels.Get(rank); };
  const std::vector<Case> cases = {
      {"setSettings", call("setSettings", R"({"channels":{"2":{"prescale":4,"inverted":false}}})")},
      {"setBiasCurrent", call("setBiasCurrent", R"({"ranks":[1],"value":3})")},
      {"setTriggerVoltage", call("setTriggerVoltage", R"({"ranks":[1,2],"value":150})")},
      {"setLatchingVoltage", call("setLatchingVoltage", R"({"ranks":[3],"value":70})")},
      {"setUnlatchSequences", call("setUnlatchSequences", R"({"ranks":[4],"value":99})")},
      {"setLatchFrequencyLowerLimit", call("setLatchFrequencyLowerLimit", R"({"ranks":[5],"value":2})")},
      {"setLatchFrequencyUpperLimit", call("setLatchFrequencyUpperLimit", R"({"ranks":[5],"value":3e9})")},
      {"setPgaGain", call("setPgaGain", R"({"ranks":[6],"value":"8"})")},
      {"setPrescale", call("setPrescale", R"({"ranks":[7],"value":2})")},
      {"startIV", call("startIV", R"({"ranks":[8],"startValue":0,"stop":10,"step":0.5,"intTime":25})")},
      {"stopIV", call("stopIV", nullptr)},
      {"setChannelLog on", call("setChannelLog", R"({"debug":true,"rank":9})")},
      {"setChannelLog off", call("setChannelLog", R"({"debug":false})")},
      {"MCU link: rack powered off", [&] { channel(10)->SetPowered(false); }},
      {"CU link: firmware reported", [&] { channel(11)->SetFirmware(3, 1); }},
      {"CU link: status", [&] { channel(12)->SetStatus(2); }},
      {"MCU link: microcontroller status and firmware",
       [&] {
         // An ASSERT inside this lambda returns only from the lambda, so the case still goes on to
         // the comparisons that follow.
         const auto mcu = ctx.Settings->Mcus.Get(1);
         ASSERT_NE(mcu, nullptr);
         mcu->SetStatus(7);
         mcu->SetFirmware(4, 2);
       }},
      {"setSettings: autocool", call("setSettings", R"({"autocool":{"baseTemperature":3.5}})")},
      {"setSettings: frontend", call("setSettings", R"({"frontend":{"ivConfig":{"start":2}}})")},
      {"setSettings: plotting", call("setSettings", R"({"plotting":{"CameraPlot":{"cols":4,"rows":5}}})")},
      {"camera map upload",
       [&] { ASSERT_FALSE(ctx.Settings->Plotting->CameraPlot.LoadMap(R"({"1": 5, "10": 3, "2": 7})")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Both reads happen before the change, so any reused encoding already exists and must be
    // replaced by the next read.
    const Reply channelsBefore = Call("getChannels");
    const Reply settingsBefore = Call("getSettings");
    c.change();
    // Fresh encodings taken straight from the model are the bytes the next reads must match.
    const auto channels = helpers::json::Encode(ctx.Settings->Channels.GetRequest());
    const auto mcus = helpers::json::Encode(ctx.Settings->Mcus.GetRequest());
    const auto autocool = helpers::json::Encode(ctx.Settings->AutoCool->GetConfig());
    const auto frontend = helpers::json::Encode(ctx.Settings->Frontend->GetRequest());
    const auto plotting = helpers::json::Encode(ctx.Settings->Plotting->GetConfig());
    ASSERT_TRUE(channels.Ok() && mcus.Ok() && autocool.Ok() && frontend.Ok() && plotting.Ok());
    const Reply channelsAfter = Call("getChannels");
    EXPECT_EQ(channelsAfter.body, Ok(*channels));
    const Reply settingsAfter = Call("getSettings");
    // Each part is searched together with the key that follows it. This pins the member order
    // autocool, channels, frontend, mcus, plotting, temperature inside getSettings.
    for (const std::string& part :
         {R"("autocool":)" + *autocool + R"(,"channels":)", R"("channels":)" + *channels + R"(,"frontend":)",
          R"("frontend":)" + *frontend + R"(,"mcus":)", R"("mcus":)" + *mcus + R"(,"plotting":)",
          R"("plotting":)" + *plotting + R"(,"temperature":)"}) {
      EXPECT_NE(settingsAfter.body.find(part), std::string::npos) << part << " in " << settingsAfter.body;
    }
    // Every case changes getSettings somewhere, including the ones that leave the channels alone.
    EXPECT_NE(settingsAfter.body, settingsBefore.body);
    const std::string_view path = c.path;
    // Only the microcontroller status case, the three "setSettings:" section cases and the camera
    // map upload leave getChannels unchanged. The choice rests on the path names, so renaming a
    // case changes what it expects.
    const bool channelsChange =
        path.rfind("MCU link: micro", 0) != 0 && path.rfind("setSettings:", 0) != 0 && path.rfind("camera", 0) != 0;
    EXPECT_EQ(channelsAfter.body != channelsBefore.body, channelsChange);
  }
  // The backend's time is read at each call, never kept.
  const auto time = [](const Reply& r) { return nlohmann::json::parse(r.body)["result"]["backend"]["time"]; };
  const Reply first = Call("getSettings");
  const auto firstTime = time(first);
  // Retries until the time differs, since two calls close together can read the same time.
  ASSERT_TRUE(testsupport::Eventually([&] { return time(Call("getSettings")) != firstTime; }));
}

// ---------------------------------------------------------------- setSettings

TEST_F(Methods, SetSettingsAnswersTheCurrentSettingsNotifiesAndSaves) {
  struct Case {
    const char* name;
    const char* params;  // nullptr: none
    unsigned status;
    std::string error;      // the "error" member, or empty
    // The reply shows intTime as ten times this. The row that switches on at intTime 100 expects
    // 10 here, and the reply then carries 100.
    std::uint32_t intSize;  // integration size afterwards, sequences
    bool running;
  };
  const std::vector<Case> cases = {
      {"no params: a request that changes nothing", nullptr, 200, "", 100, false},
      {"null params", "null", 200, "", 100, false},
      {"switch on at 100 ms", R"({"backend":{"isRunning":true,"intTime":100}})", 200, "", 10, true},
      {"wrong type applies nothing", R"({"backend":{"isRunning":false,"intTime":"x"}})", 400,
       R"({"code":-32101,"message":"Settings Validation Failed: json: member \"backend\": json: member \"intTime\": json: cannot decode string into uint32","data":"json: member \"backend\": json: member \"intTime\": json: cannot decode string into uint32"})",
       10, true},
      {"a rule refused applies nothing", R"({"backend":{"isRunning":false,"intTime":5}})", 400, "*", 10, true},
      {"params not an object", "[1]", 400, "*", 10, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    clock->Advance(shared::Settings::kSaveDelay);  // the previous case's save runs
    // Notifications are counted before the call, so each case checks for exactly one new one,
    // whether it succeeds or not.
    const std::size_t sent = updates->Texts().size();
    const Reply r = Call("setSettings", tc.params);
    EXPECT_EQ(r.status, tc.status) << r.body;
    EXPECT_EQ(ctx.Settings->Backend->IntSize.load(), tc.intSize);
    EXPECT_EQ(ctx.Settings->Backend->IsRunning.load(), tc.running);

    const auto reply = nlohmann::json::parse(r.body);
    // Even a refused request answers with a result, the current settings, beside its error.
    ASSERT_TRUE(reply.contains("result"));
    EXPECT_EQ(reply["result"]["backend"]["intTime"], tc.intSize * 10);
    if (tc.error.empty()) {
      EXPECT_FALSE(reply.contains("error"));
    } else if (tc.error != "*") {
      EXPECT_NE(r.body.find(R"(,"error":)" + tc.error + R"(,"id":"t"})"), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(reply["error"]["code"], -32101);
    }
    // The notification carries exactly the reply's result.
    const auto texts = updates->Texts();
    // Every call notifies once, including the ones with no params and the refused ones.
    ASSERT_EQ(texts.size(), sent + 1);
    const auto note = nlohmann::json::parse(texts.back());
    EXPECT_EQ(note["method"], "setSettings");
    EXPECT_FALSE(note.contains("id"));
    EXPECT_EQ(note["params"], reply["result"]);
    // Each call, even one that changes nothing or is refused, leaves exactly one save scheduled.
    EXPECT_EQ(clock->Pending(), 1u);
  }
  // The save writes the document 3 s after the last call, not before.
  clock->Advance(2900ms);
  // Checks the saved document's backend section for a "shutdown" member.
  EXPECT_EQ(nlohmann::json::parse(FileText())["backend"].contains("shutdown"), true);
}

// ---------------------------------------------------------------- serial number, time zone

TEST_F(Methods, SerialNumberAndTimezone) {
  struct Case {
    const char* method;
    const char* params;
    unsigned status;
    std::string reply;
    // Whether the call leaves a save scheduled; reads and refused calls leave none.
    bool savePending;
  };
  const std::vector<Case> cases = {
      {"getSerialNumber", nullptr, 200, Ok(R"({"value":""})"), false},
      {"setSerialNumber", nullptr, 400, Err(-32602, "Invalid Params"), false},
      {"setSerialNumber", R"({"value":5})", 400,
       ErrCause(-32141, "Invalid Serial Number Parameter",
                R"(json: member \"value\": json: cannot decode number 5 into string)"),
       false},
      {"setSerialNumber", R"("SN")", 400,
       ErrCause(-32141, "Invalid Serial Number Parameter", "json: cannot decode string into object"), false},
      {"setSerialNumber", R"({"value":"SN-1 <a>"})", 200, Ok(R"({"value":"SN-1 \u003ca\u003e"})"), true},
      {"getSerialNumber", R"({"value":"other"})", 200, Ok(R"({"value":"SN-1 \u003ca\u003e"})"), false},
      {"setSerialNumber", "{}", 200, Ok(R"({"value":""})"), true},
      {"setSerialNumber", R"({"value":null})", 200, Ok(R"({"value":""})"), true},
      {"updateTimezone", nullptr, 400, Err(-32602, "Invalid Params"), false},
      {"updateTimezone", R"({"timezone":"Europe/Paris"})", 200, Ok(R"({"reply":"Timezone changed to Europe/Paris"})"),
       true},
      {"updateTimezone", R"({"timezone":"Local"})", 400, ErrCause(-32131, "Timezone Update Failed", "dont use local"),
       false},
      {"updateTimezone", R"({"timezone":"Mars/Base"})", 400,
       ErrCause(-32131, "Timezone Update Failed", "unknown time zone Mars/Base"), false},
      {"updateTimezone", R"({"timezone":"../../etc/passwd"})", 400,
       ErrCause(-32131, "Timezone Update Failed", "unknown time zone ../../etc/passwd"), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + (tc.params ? tc.params : "-"));
    clock->Advance(shared::Settings::kSaveDelay);
    const Reply r = Call(tc.method, tc.params);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.reply);
    // The clock was advanced before the call, so at most the save from this call can be pending.
    EXPECT_EQ(clock->Pending(), tc.savePending ? 1u : 0u);
  }
  // Only the Europe/Paris call succeeded, so the process zone ends there and TearDown sets it
  // back. The serial ends empty from the last two set calls.
  EXPECT_EQ(helpers::GetTimezoneName(), "Europe/Paris");
  EXPECT_EQ(ctx.Settings->Backend->GetSerial(), "");
  // Checks that none of these calls sent a notification.
  EXPECT_TRUE(updates->Texts().empty());  // only setSettings notifies
}

// ---------------------------------------------------------------- the settings document

TEST_F(Methods, BackupAndRestore) {
  // The restore point lives beside the document in the same directory.
  const std::string bak = dir / "config_bak.json";
  // No restore point yet: nothing restored, no restart.
  Reply r = Call("restoreSettings");
  EXPECT_EQ(r.status, 400u);
  // Only the start of the error is fixed; the cause that follows depends on the system error text.
  EXPECT_EQ(r.body.rfind(R"({"jsonrpc":"2.0","error":{"code":-32112,"message":"Configuration Restore Failed: )", 0), 0u)
      << r.body;
  EXPECT_EQ(Restarts(), 0);

  // Captures log lines from this point on, so the created and restored messages can be searched
  // for.
  testsupport::LogCapture log;
  EXPECT_EQ(Call("setSerialNumber", R"({"value":"kept"})").status, 200u);
  r = Call("backupSettings");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, Empty());
  // The backup copies what was saved, so the serial set just before it appears in the restore
  // point.
  EXPECT_EQ(nlohmann::json::parse(testsupport::ReadFile(bak))["backend"]["serialNumber"], "kept");

  // A save pending from before the restore never overwrites what it wrote.
  EXPECT_EQ(Call("setSerialNumber", R"({"value":"later"})").status, 200u);
  r = Call("restoreSettings");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, Empty());
  EXPECT_EQ(Restarts(), 1);
  // Ten seconds is well past the save delay, so the save scheduled by the "later" call has had its
  // chance to run.
  clock->Advance(10s);
  EXPECT_EQ(nlohmann::json::parse(FileText())["backend"]["serialNumber"], "kept");
  bool created = false, restored = false;
  for (const auto& line : log.Lines()) {
    // The log texts are matched exactly as the code writes them.
    created = created || line.find("INFO api: created restore point") != std::string::npos;
    restored = restored || line.find("INFO api: succesfully restored settings") != std::string::npos;
  }
  EXPECT_TRUE(created);
  EXPECT_TRUE(restored);
}

TEST_F(Methods, BackupFailureIsReportedWithItsCause) {
  // The directory stands where the restore point file should go.
  std::filesystem::create_directory(dir / "config_bak.json");  // the restore point cannot be replaced
  const Reply r = Call("backupSettings");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body.rfind(R"({"jsonrpc":"2.0","error":{"code":-32111,"message":"Configuration Backup Failed: )", 0), 0u)
      << r.body;
}

TEST_F(Methods, LoadDefaultsDeletesTheDocumentAndRestartsEvenWithASavePending) {
  EXPECT_EQ(Call("setSerialNumber", R"({"value":"pending"})").status, 200u);
  // A save is scheduled first, to show that it does not bring the deleted document back.
  ASSERT_EQ(clock->Pending(), 1u);
  const Reply r = Call("loadDefaults");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, Empty());
  // The restart may come after the reply, hence the wait.
  EXPECT_TRUE(WaitRestarts(1));
  clock->Advance(10s);
  EXPECT_FALSE(std::filesystem::exists(Doc()));

  // No document left to delete: reported, logged, no further restart.
  testsupport::LogCapture log;
  const Reply again = Call("loadDefaults");
  EXPECT_EQ(again.status, 400u);
  // The cause is the remove call's system error for a missing file, quoted after the path.
  const std::string cause = "remove " + Doc() + ": No such file or directory";
  EXPECT_EQ(again.body, ErrCause(-32113, "Configuration Delete Failed", cause));
  bool logged = false;
  for (const auto& line : log.Lines())
    logged = logged || line.find("ERROR Error deleting file: " + cause) != std::string::npos;
  EXPECT_TRUE(logged);
  // The failed second call leaves the count at one.
  EXPECT_EQ(Restarts(), 1);
  // The process is going away: the live settings are never saved again.
  clock->Advance(10s);
  EXPECT_FALSE(std::filesystem::exists(Doc()));
}

// A deletion that fails lets the pending save run after all.
TEST_F(Methods, LoadDefaultsThatFailsResumesSaving) {
  // With the document already gone, the deletion below has nothing to remove and fails.
  std::filesystem::remove(Doc());
  EXPECT_EQ(Call("setSerialNumber", R"({"value":"pending"})").status, 200u);
  EXPECT_EQ(Call("loadDefaults").status, 400u);
  clock->Advance(shared::Settings::kSaveDelay);
  // The save scheduled before the failed deletion still runs and writes the document again.
  EXPECT_EQ(nlohmann::json::parse(FileText())["backend"]["serialNumber"], "pending");
  EXPECT_EQ(Restarts(), 0);
}

// A setup that cannot be written changes nothing, does not restart, and the
// save that was pending before it runs after all.
TEST_F(Methods, UpdateDriverSetupThatCannotBeWrittenResumesSaving) {
  EXPECT_EQ(Call("setSerialNumber", R"({"value":"pending"})").status, 200u);
  // Removing the whole temporary directory leaves nowhere to write the new document.
  std::filesystem::remove_all(dir.Path());  // nowhere to write the document
  const Reply r = Call("updateDriverSetup", R"({"setup":{"1":[1]}})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body.rfind(R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal Error: )", 0), 0u) << r.body;
  EXPECT_EQ(Restarts(), 0);
  // The directory comes back before the clock moves, so the pending save can write.
  std::filesystem::create_directories(dir.Path());
  clock->Advance(shared::Settings::kSaveDelay);
  EXPECT_EQ(nlohmann::json::parse(FileText())["backend"]["serialNumber"], "pending");
  // All twelve channels in the saved document show that the refused setup was not applied.
  EXPECT_EQ(FileRanks().size(), 12u);
}

TEST_F(Methods, UpdateDriverSetup) {
  struct Case {
    const char* name;
    const char* params;
    unsigned status;
    std::string reply;
    std::vector<std::uint32_t> ranks;  // in the document afterwards
  };
  // The twelve ranks of the default document; every refused case leaves them in place.
  const std::vector<std::uint32_t> all = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto refused = [](const std::string& cause) { return ErrCause(-32603, "Internal Error", cause); };
  const std::vector<Case> cases = {
      {"no params", nullptr, 400,
       R"({"jsonrpc":"2.0","result":"","error":{"code":-32602,"message":"Invalid Params"},"id":"t"})", all},
      {"id 0", R"({"setup":{"0":[1]}})", 400, refused("microcontroller id 0 outside 1..255"), all},
      {"id 256", R"({"setup":{"1":[1],"256":[1]}})", 400, refused("microcontroller id 256 outside 1..255"), all},
      {"unit 13", R"({"setup":{"1":[1,2,13]}})", 400, refused("channel unit 13 of microcontroller 1 outside 1..12"),
       all},
      {"unit 0", R"({"setup":{"1":[0]}})", 400, refused("channel unit 0 of microcontroller 1 outside 1..12"), all},
      {"unit twice", R"({"setup":{"1":[2,2]}})", 400, refused("channel unit 2 of microcontroller 1 given twice"), all},
      {"id twice", R"({"setup":{"1":[1],"1":[2]}})", 400, refused("microcontroller id 1 given twice"), all},
      {"negative unit", R"({"setup":{"1":[-1]}})", 400,
       refused(R"(json: member \"setup\": key 1: json: cannot decode number -1 into uint32)"), all},
      {"id not a number", R"({"setup":{"x":[1]}})", 400, refused(R"(json: member \"setup\": json: invalid map key x)"),
       all},
      {"setup a list", R"({"setup":[1]})", 400, refused(R"(json: member \"setup\": cannot decode array into object)"),
       all},
      {"params a text", R"("x")", 400, refused("json: cannot decode string into object"), all},
      {"keeps 1 and 2", R"({"setup":{"1":[2,1]}})", 200, Empty(), {1, 2}},
      {"rank 13 from rack 2", R"({"setup":{"2":[1],"1":[1]}})", 200, Empty(), {1, 13}},
      {"nothing installed", R"({"setup":{}})", 200, Empty(), {}},
  };
  int restartsExpected = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Reply r = Call("updateDriverSetup", tc.params);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.reply);
    // Each accepted setup restarts once; a refusal leaves the count as it was.
    if (tc.status == 200) ++restartsExpected;
    EXPECT_EQ(Restarts(), restartsExpected);
    // The document is read after every case, so each accepted setup replaces the last one:
    // "nothing installed" leaves no channels at all.
    EXPECT_EQ(FileRanks(), tc.ranks);
  }
}

TEST_F(Methods, UpdateDriverSetupKeepsSettingsOfKeptChannelsAndBeatsAPendingSave) {
  // A falsy return means the gain was set; the kept rank 2 must carry this gain into the new
  // document.
  ASSERT_FALSE(ctx.Settings->Channels.Get(2)->SetPgaGain("8"));
  EXPECT_EQ(Call("setSerialNumber", R"({"value":"pending"})").status, 200u);
  const Reply r = Call("updateDriverSetup", R"({"setup":{"1":[2],"2":[1]}})");
  EXPECT_EQ(r.body, Empty());
  // Past the save delay, the save scheduled before the setup has had time to run and must not
  // replace the new document.
  clock->Advance(10s);
  const auto doc = nlohmann::json::parse(FileText());
  EXPECT_EQ(FileRanks(), (std::vector<std::uint32_t>{2, 13}));
  EXPECT_EQ(doc["channels"]["2"]["pgaGain"], "8");
  EXPECT_EQ(doc["channels"]["13"]["mcuId"], 2);
  EXPECT_EQ(doc["channels"]["13"]["cuId"], 1);
  EXPECT_EQ(ctx.Settings->Channels.Size(), 12u);  // the live settings stay as they are
}

// ---------------------------------------------------------------- reboot

TEST_F(Methods, Reboot) {
  struct Case {
    const char* params;
    unsigned status;
    std::string reply;
    // Reading the rows: a zero or negative delay asks for no wait, and a huge delay is cut to 3600
    // s. A fractional value, text, 1e300 or an array is refused, with no wait and no restart.
    std::vector<std::chrono::seconds> sleeps;  // waits asked for
    int restarts;
  };
  const std::vector<Case> cases = {
      {nullptr, 200, Empty(), {}, 1},
      {"null", 200, Empty(), {}, 1},
      {"{}", 200, Empty(), {}, 1},
      {R"({"delay":5})", 200, Empty(), {5s}, 1},
      {R"({"delay":0})", 200, Empty(), {}, 1},
      {R"({"delay":-7})", 200, Empty(), {}, 1},
      {R"({"delay":99999999999})", 200, Empty(), {3600s}, 1},
      {R"({"delay":1.5})", 400, Err(-32602, "Invalid Params"), {}, 0},
      {R"({"delay":"x"})", 400, Err(-32602, "Invalid Params"), {}, 0},
      {R"({"delay":1e300})", 400, Err(-32602, "Invalid Params"), {}, 0},
      {"[5]", 400, Err(-32602, "Invalid Params"), {}, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.params ? tc.params : "-");
    const int before = Restarts();
    const std::size_t sleepsBefore = Sleeps().size();
    // Standard output is captured around each call, to find the debug line the method prints for
    // every request, refused or not.
    testing::internal::CaptureStdout();
    const Reply r = Call("reboot", tc.params);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.reply);
    // With sleeps not held, the timer fires at once, so the restart is already counted when the
    // reply arrives.
    EXPECT_EQ(Restarts() - before, tc.restarts);
    const auto all = Sleeps();
    // Only the waits this call added are compared.
    EXPECT_EQ(std::vector<std::chrono::seconds>(all.begin() + static_cast<std::ptrdiff_t>(sleepsBefore), all.end()),
              tc.sleeps);
    EXPECT_NE(out.find("DEBUG reboot: params: "), std::string::npos) << out;
  }
}

// The wait of a delayed reboot holds only its own request.
TEST_F(Methods, DelayedRebootDoesNotBlockOtherRequests) {
  {
    std::lock_guard lock(mu);
    // Holding sleeps keeps the reboot's timer from firing until ReleaseSleeps.
    holdSleeps = true;
  }
  // Sent from another thread, so this test can keep going while the reboot request is in progress.
  auto waiting = std::async(std::launch::async, [this] { return Call("reboot", R"({"delay":3600})"); });
  {
    std::unique_lock lock(mu);
    // Waits until the reboot's wait has been recorded, so the next request overlaps the pending
    // reboot.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [this] { return !sleeps.empty(); }));
  }
  const Reply other = Call("getSerialNumber");
  EXPECT_EQ(other.body, Ok(R"({"value":""})"));
  EXPECT_EQ(Restarts(), 0);
  // Fires the held timer on this thread, which is when the restart gets counted.
  ReleaseSleeps();
  EXPECT_EQ(waiting.get().body, Empty());
  EXPECT_EQ(Restarts(), 1);
}

// ---------------------------------------------------------------- system

TEST_F(Methods, GetLog) {
  // The third line lacks the date and time fields and is left out of every answer.
  testsupport::WriteFile(paths.LOG + "/server.log",
                         "2026/12/13 10:00:00 INFO first\n"
                         "2026/12/13 10:00:01 ERROR broken \"x\"\n"
                         "short\n"
                         "2026/12/13 10:00:02 INFO third\n");
  struct Case {
    const char* params;
    unsigned status;
    std::string reply;
  };
  const std::string first = R"({"date":"2026/12/13","time":"10:00:00","level":"INFO","text":"first"})";
  const std::string broken = R"({"date":"2026/12/13","time":"10:00:01","level":"ERROR","text":"broken \"x\""})";
  const std::string third = R"({"date":"2026/12/13","time":"10:00:02","level":"INFO","text":"third"})";
  const std::vector<Case> cases = {
      {nullptr, 400, Err(-32602, "Invalid Params")},
      {R"({"lines":"x"})", 400,
       ErrCause(-32142, "Invalid Log Request Parameters",
                R"(json: member \"lines\": json: cannot decode string into int64)")},
      {R"({"filter":"INFO"})", 400,
       ErrCause(-32142, "Invalid Log Request Parameters",
                R"(json: member \"filter\": json: cannot decode string into array)")},
      {"{}", 200, Ok("[" + first + "," + broken + "," + third + "]")},
      {R"({"lines":2})", 200, Ok("[" + broken + "," + third + "]")},
      {R"({"lines":5,"filter":["INFO"]})", 200, Ok("[" + first + "," + third + "]")},
      {R"({"lines":1,"filter":["WARN"]})", 400,
       ErrCause(-32603, "Internal Error", "no log entries with these conditions")},
      {R"({"lines":-1})", 400, ErrCause(-32603, "Internal Error", "you should atleast return 1 or more lines")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.params ? tc.params : "-");
    const Reply r = Call("getLog", tc.params);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.reply);
  }
  std::filesystem::remove(paths.LOG + "/server.log");
  // With the log file removed, the error from opening it comes back verbatim as the cause.
  const Reply missing = Call("getLog", "{}");
  EXPECT_EQ(missing.body,
            ErrCause(-32603, "Internal Error", "open " + paths.LOG + "/server.log: No such file or directory"));
}

TEST_F(Methods, DiskUsageAndDropCounters) {
  const Reply d = Call("getDiskUsage");
  ASSERT_EQ(d.status, 200u);
  const auto du = nlohmann::json::parse(d.body)["result"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : du.items()) keys.push_back(k);
  // free is the first member of the result.
  EXPECT_EQ(d.body.rfind(R"({"jsonrpc":"2.0","result":{"free":)", 0), 0u);
  EXPECT_GT(du["total"].get<std::int64_t>(), 0);
  EXPECT_GT(du["used"].get<std::int64_t>(), 0);
  // used plus free may fall short of total but never exceed it.
  EXPECT_LE(du["used"].get<std::int64_t>() + du["free"].get<std::int64_t>(), du["total"].get<std::int64_t>());

  // The drop counters are process-wide, so the expectation is the snapshot plus one, not a fixed
  // number.
  const auto before = helpers::Drops().Snapshot();
  helpers::Drops().WsClientDropped.fetch_add(1);
  const Reply c = Call("getDropCounters");
  ASSERT_EQ(c.status, 200u);
  const auto counters = nlohmann::json::parse(c.body)["result"];
  // The reply has eleven counters, starting with cuUdpReadErrors.
  EXPECT_EQ(counters.size(), 11u);
  EXPECT_EQ(counters["wsClientDropped"].get<std::uint64_t>(), before.at("wsClientDropped") + 1);
  EXPECT_EQ(c.body.rfind(R"({"jsonrpc":"2.0","result":{"cuUdpReadErrors":)", 0), 0u) << c.body;
}

TEST_F(Methods, NetworkSettingsThroughTheTools) {
  const std::string dhcp = "uci set network.wan.proto='dhcp' && uci commit network && /etc/init.d/network reload";
  const std::string status = "ubus call network.interface.wan status";
  const std::string mac = "ubus call network.device status '{\"name\":\"eth1\"}' | jsonfilter -e '@.macaddr'";
  // Each command line must match the text the method builds, byte for byte.
  runner.On(dhcp, FakeCommandRunner::Output(""));
  runner.On(status, FakeCommandRunner::Output(R"({"proto":"dhcp","ipv4-address":[{"address":"10.2.3.4","mask":16}],)"
                                              R"("route":[{"target":"0.0.0.0","nexthop":"10.2.0.1"}]})"));
  runner.On(mac, FakeCommandRunner::Output("aa:bb:cc:dd:ee:ff"));
  struct Case {
    const char* method;
    const char* params;
    unsigned status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"setNetworkSettings", nullptr, 400, Err(-32602, "Invalid Params")},
      {"setNetworkSettings", R"({"dhcp":true})", 200, Ok(R"("success")")},
      {"setNetworkSettings", R"({"address":"1.2.3.4/24'; reboot; '","gateway":"1.2.3.1"})", 400,
       ErrCause(-32122, "Network Configuration Failed", "invalid CIDR address: 1.2.3.4/24'; reboot; '")},
      {"getNetworkSettings", R"("ignored")", 200,
       Ok(R"({"name":"wan","address":"10.2.3.4/16","gateway":"10.2.0.1","mac":"aa:bb:cc:dd:ee:ff","dhcp":true})")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + (tc.params ? tc.params : "-"));
    const Reply r = Call(tc.method, tc.params);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.reply);
  }
  // Exactly three commands ran: setting DHCP, then the status and MAC queries of
  // getNetworkSettings. Neither the refused call nor the no-params call ran any.
  EXPECT_EQ(runner.Texts(), (std::vector<std::string>{dhcp, status, mac}));

  FakeCommandRunner broken;
  broken.OnAny(FakeCommandRunner::Output("Command failed: Not found\n", 4));
  // Swapping the runner in the context takes effect from the next call.
  ctx.Runner = &broken;
  const Reply r = Call("getNetworkSettings");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, Err(-32123, "Network Interface Not Found"));
}

// ---------------------------------------------------------------- JSON Schema

// Every member that "getSettings" writes is described under its key with a
// matching JSON type, and the document does not follow the values.
TEST_F(Methods, JsonSchemaDescribesTheReadForm) {
  const Reply first = Call("jsonSchema");
  ASSERT_EQ(first.status, 200u);
  const auto schema = nlohmann::json::parse(first.body)["result"];
  EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
  const auto& defs = schema["$defs"];

  // Recursive walker over the schema. anyOf accepts null or checks the first alternative. A $ref
  // looks up its definition and requires every member of the value to be a listed property. An
  // object type requires digit-only keys, checked against its single pattern, and the other types
  // compare JSON kinds.
  std::function<void(const nlohmann::json&, const nlohmann::json&, const std::string&)> check;
  check = [&](const nlohmann::json& type, const nlohmann::json& value, const std::string& where) {
    SCOPED_TRACE(where);
    if (type.contains("anyOf")) {
      if (value.is_null()) return;
      return check(type["anyOf"][0], value, where);
    }
    if (type.contains("$ref")) {
      const std::string ref = type["$ref"];
      // Strips the "#/$defs/" prefix to get the definition's name.
      const auto& def = defs[ref.substr(std::string("#/$defs/").size())];
      ASSERT_TRUE(value.is_object());
      for (const auto& [k, v] : value.items()) {
        ASSERT_TRUE(def["properties"].contains(k)) << "no property " << k << " in " << ref;
        check(def["properties"][k], v, where + "." + k);
      }
      return;
    }
    const std::string t = type["type"];
    if (t == "object") {
      ASSERT_TRUE(value.is_object());
      for (const auto& [k, v] : value.items()) {
        EXPECT_TRUE(std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; })) << k;
        check(type["patternProperties"]["^[0-9]+$"], v, where + "." + k);
      }
    } else if (t == "array") {
      ASSERT_TRUE(value.is_array());
      for (const auto& v : value) check(type["items"], v, where + "[]");
    } else if (t == "integer") {
      EXPECT_TRUE(value.is_number_integer()) << value;
    } else if (t == "number") {
      EXPECT_TRUE(value.is_number()) << value;
    } else if (t == "string") {
      EXPECT_TRUE(value.is_string()) << value;
    } else if (t == "boolean") {
      EXPECT_TRUE(value.is_boolean()) << value;
    } else {
      ADD_FAILURE() << "unknown type " << t;
    }
  };
  const auto settings = nlohmann::json::parse(Call("getSettings").body)["result"];
  // The whole read form is walked from the schema's root, which must itself be a $ref or a typed
  // node.
  check(schema, settings, "settings");

  EXPECT_EQ(Call("setSettings", R"({"backend":{"intTime":250}})").status, 200u);
  // The schema must stay byte for byte the same after a value changes; the empty-object params is
  // ignored.
  EXPECT_EQ(Call("jsonSchema", "{}").body, first.body);
}

// ---------------------------------------------------------------- no input ends the process

TEST_F(Methods, OddParamsAreAnsweredNeverFatal) {
  const std::vector<std::string> methods = {
      "getSettings",        "setSettings",       "getChannels",     "getBackend",      "getPlotSettings",
      "loadDefaults",       "getSerialNumber",   "setSerialNumber", "backupSettings",  "restoreSettings",
      "jsonSchema",         "updateDriverSetup", "getDiskUsage",    "getDropCounters", "setNetworkSettings",
      "getNetworkSettings", "updateTimezone",    "getLog",          "reboot"};
  // Every params text goes to every method, 19 by 13. Each answer must be 200 or 400, and the
  // process must last through the whole grid.
  const std::vector<const char*> params = {"true",
                                           "-1",
                                           "1e308",
                                           R"("x")",
                                           "[]",
                                           "[[[[[[[[[[]]]]]]]]]]",
                                           R"({"value":{}})",
                                           R"({"delay":[]})",
                                           R"({"setup":{"1":[1e300]}})",
                                           R"({"lines":-9223372036854775808})",
                                           R"({"timezone":{}})",
                                           R"({"backend":{"intTime":1e300}})",
                                           R"({"channels":{"1":{"triggerV":1e39}}})"};
  // The network methods get failing tools, so no command output needs setting up. Restarts caused
  // here reach only the hooks installed in SetUp.
  runner.OnAny(FakeCommandRunner::Fails(helpers::Error("no tools")));
  for (const auto& m : methods) {
    for (const char* p : params) {
      SCOPED_TRACE(m + " " + p);
      const Reply r = Call(m, p);
      EXPECT_TRUE(r.status == 200u || r.status == 400u) << r.status << " " << r.body;
    }
  }
}

}  // namespace
