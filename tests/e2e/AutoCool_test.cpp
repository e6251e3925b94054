// The cooldown on the real program: devices set through the settings API,
// a restart, a full warm run against a fake device bridge on 127.0.0.1:80,
// a stop in the middle of a run, and the refusals without devices. Each
// server runs in a network namespace of its own (the bridge needs port 80).

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Eventually.hpp"
#include "support/FakeBridge.hpp"
#include "support/HttpTestClient.hpp"
#include "support/IsolatedNetwork.hpp"
#include "support/ServerProcess.hpp"
#include "support/TempDir.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::ServerProcess;

// Every test runs its server in a network namespace of its own, so this fixed port cannot clash
// between tests.
constexpr std::uint16_t kPort = 8080;

// No "-sim" flag is passed; config, logs and temporary files all live under `dir`, so a second
// server started on the same `dir` reads the document the first one saved.
std::vector<std::string> ServerArgs(const testsupport::TempDir& dir) {
  return {"-cfgdir", dir / "config", "-logdir", dir / "logs", "-tmpdir", dir / "tmp"};
}

// One JSON-RPC call; the whole reply record.
nlohmann::json Rpc(const std::string& method, const std::string& params = "") {
  // `method` and `params` are spliced in as they stand, so `params` must already be JSON text.
  std::string body = R"({"jsonrpc":"2.0","id":"t","method":")" + method + "\"";
  if (!params.empty()) body += ",\"params\":" + params;
  body += "}";
  const auto reply = testsupport::Fetch(kPort, "POST", "/api", body, "Content-Type: application/json\r\n");
  // With no HTTP reply the record holds only "transport", so a caller's lookup of "result" or
  // "error" yields null and its expectation fails instead of throwing.
  if (!reply) return nlohmann::json{{"transport", "no reply"}};
  // A body that is not JSON parses to a discarded value rather than throwing.
  return nlohmann::json::parse(reply->body, nullptr, false);
}

// Polls the status until `done` holds for it (or the deadline passes); every
// status text seen on the way is collected.
nlohmann::json PollStatus(const std::function<bool(const nlohmann::json&)>& done, std::set<std::string>& seen,
                          std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  nlohmann::json st;
  while (std::chrono::steady_clock::now() < deadline) {
    // An error reply has no "result", which gives null here; the is_object check then skips the
    // sample.
    st = Rpc("getAutoCoolStatus")["result"];
    if (st.is_object()) {
      seen.insert(st["status"].get<std::string>());
      // The first status for which `done` holds is returned; at the deadline it is the last one
      // fetched instead, which may be null.
      if (done(st)) return st;
    }
    // At a 100 ms poll, a status that lasts less than that may be missing from `seen`.
    std::this_thread::sleep_for(100ms);
  }
  return st;
}

// The whole file is reread every 100 ms, because a save happens some time after the change that
// schedules it.
bool FileContains(const std::string& path, const std::string& needle, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (testsupport::ReadFile(path).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(CooldownEndToEnd, WarmRunAndStopAgainstAFakeBridge) {
  QUILLON_RUN_ISOLATED(
      [] {
        testsupport::TempDir dir;
        // The fake bridge takes port 80, which is possible only inside the isolated namespace.
        testsupport::FakeBridge bridge(80);
        bridge.SetSwitch("switch/compressor", false);
        // The turbo status reads "0" while the turbo switch is off and "1500" while it is on,
        // above the target of 1450 set below.
        bridge.SetValueBySwitch("sensor/turbo_status", "switch/turbo", "0", "1500");
        bridge.SetValue("sensor/pressure", "0.5");
        {
          ServerProcess server(QUILLON_BINARY, ServerArgs(dir));
          ASSERT_TRUE(testsupport::WaitForListener(kPort, 30s)) << server.Output();
          // Delays of 0.01 minutes are 0.6 s each, which keeps a whole warm run well inside the 40
          // s poll.
          const auto set = Rpc("setSettings", R"({"autocool":{"compressorType":"F20","compressorIp":"127.0.0.1",)"
                                              R"("mainType":"Edwards","mainIp":"127.0.0.1","temperatureOverride":true,)"
                                              R"("backingPumpDelayMinutes":0.01,"turboDelayMinutes":0.01,)"
                                              R"("timeToReachVacuumMinutes":2,"pressureOverride":true,)"
                                              R"("targetPumpRps":1450,"pressureOverrideTimeMinutes":0.01}})");
          ASSERT_TRUE(set.contains("result")) << set.dump();
          // Before the restart the devices are not built yet.
          EXPECT_EQ(Rpc("startAutoCool")["error"]["code"], -32603);
          // The match includes the space after the colon, so it depends on how the saved document
          // is formatted.
          ASSERT_TRUE(FileContains(dir / "config/config.json", "\"mainIp\": \"127.0.0.1\"", 20s))
              << testsupport::ReadFile(dir / "config/config.json");
          // Only that the process exits is checked, not its exit code; the next server then starts
          // from the saved document.
          server.Signal(SIGTERM);
          ASSERT_TRUE(server.WaitExit(60s).has_value());
        }
        ServerProcess server(QUILLON_BINARY, ServerArgs(dir));
        ASSERT_TRUE(testsupport::WaitForListener(kPort, 30s)) << server.Output();
        // The log is emptied so that `posts` holds only the requests of the run started next.
        bridge.ClearLog();

        // A full warm run.
        EXPECT_EQ(Rpc("startAutoCool")["result"], "Starting automatic cooldown");
        std::set<std::string> seen;
        // The run counts as over once "running" is false; the status it ends on must be the
        // compressor step.
        auto st = PollStatus([](const nlohmann::json& s) { return s["running"] == false; }, seen, 40s);
        EXPECT_EQ(st["status"], "Turn on Compressor") << st.dump();
        EXPECT_EQ(st["error"], "");
        EXPECT_EQ(st["compressorStatus"], "On");
        EXPECT_EQ(st["mainRps"], 1500);
        EXPECT_EQ(st["mainPressure"], 0.5);
        EXPECT_TRUE(seen.count("Creating fore vacuum")) << testing::PrintToString(seen);
        EXPECT_TRUE(seen.count("Creating vacuum")) << testing::PrintToString(seen);
        std::vector<std::string> posts;
        // Only lines beginning with "POST " are kept, and their order must match the expected
        // sequence exactly.
        for (const auto& line : bridge.Lines()) {
          if (line.rfind("POST ", 0) == 0) posts.push_back(line);
        }
        EXPECT_EQ(posts, (std::vector<std::string>{
                             "POST /switch/compressor/turn_off", "POST /switch/vacuum_valve/turn_off",
                             "POST /switch/turbo/turn_off", "POST /number/backing_pump/set?value=0",
                             "POST /number/backing_pump/set?value=2400", "POST /switch/vacuum_valve/turn_on",
                             "POST /switch/turbo/turn_on", "POST /switch/compressor/turn_on"}));

        // A second warm run, stopped during its vacuum step.
        bridge.SetSwitch("switch/compressor", false);
        EXPECT_EQ(Rpc("startAutoCool")["result"], "Starting automatic cooldown");
        // The returned status is ignored; if the vacuum step is never seen, the checks after the
        // stop fail instead.
        PollStatus([](const nlohmann::json& s) { return s["status"] == "Creating vacuum"; }, seen, 20s);
        // Emptied again so that `turnedOff` can match only the reset's turn-off, not the one sent
        // at the start of this run.
        bridge.ClearLog();
        // The 5 s bound is measured from before the stop call, so it covers the call, the polling
        // and the wait for the turn-off.
        const auto stopAt = std::chrono::steady_clock::now();
        EXPECT_EQ(Rpc("stopAutoCool")["result"], "Stopping automatic cooldown");
        st = PollStatus(
            [](const nlohmann::json& s) { return s["running"] == false && s["status"] == "Resetting Cooldown"; }, seen,
            20s);
        EXPECT_EQ(st["status"], "Resetting Cooldown") << st.dump();
        EXPECT_EQ(st["error"], "cooldown seems to be canceled");
        // The status names the reset before the reset's requests go out, so
        // the compressor's turn-off is awaited, within the stop's bound.
        const auto turnedOff = [&] {
          const auto lines = bridge.Lines();
          return std::find(lines.begin(), lines.end(), "POST /switch/compressor/turn_off") != lines.end();
        };
        EXPECT_TRUE(testsupport::Eventually(turnedOff, 5s)) << testing::PrintToString(bridge.Lines());
        EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 5s);
        EXPECT_EQ(Rpc("getAutoCoolStatus")["result"]["compressorStatus"], "Off");
        // The bridge's own switch state is checked too, not only the status the program reports.
        EXPECT_EQ(bridge.Switch("switch/compressor"), false);
        server.Signal(SIGTERM);
        EXPECT_TRUE(server.WaitExit(60s).has_value());
      },
      std::chrono::seconds(150));
}

TEST(CooldownEndToEnd, WithoutDevicesStartIsRefusedAndTheServerGoesOn) {
  QUILLON_RUN_ISOLATED([] {
    testsupport::TempDir dir;
    ServerProcess server(QUILLON_BINARY, ServerArgs(dir));
    ASSERT_TRUE(testsupport::WaitForListener(kPort, 30s)) << server.Output();
    // A fresh directory holds the default document, which has no compressor or main IP and type.
    const auto refused = Rpc("startAutoCool");
    EXPECT_EQ(refused["error"],
              nlohmann::json::parse(
                  R"({"code":-32603,"message":"devices not configured \u2014 set compressor/main IP and type first"})"))
        << refused.dump();
    EXPECT_FALSE(refused.contains("result"));
    // A stop is answered with the same text even though no run is active.
    EXPECT_EQ(Rpc("stopAutoCool")["result"], "Stopping automatic cooldown");
    // The main device types on offer are listed even without a configuration.
    EXPECT_EQ(Rpc("getAutoCoolDevices")["result"]["main"], nlohmann::json::parse(R"(["Tolva","Edwards"])"));
    const auto st = Rpc("getAutoCoolStatus")["result"];
    EXPECT_EQ(st["status"], "Stand-by") << st.dump();
    EXPECT_EQ(st["error"], "None");
    EXPECT_EQ(st["compressorStatus"], "Unconnected");
    EXPECT_EQ(st["running"], false);
    server.Signal(SIGTERM);
    // Here the exit code must be 0, a stricter check than the first test makes.
    EXPECT_EQ(server.WaitExit(60s), 0);
  });
}

}  // namespace
