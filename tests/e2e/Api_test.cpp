// The JSON-RPC endpoint of the real program ("-sim"), each server in a
// network namespace of its own: the methods that restart the process (the
// same process comes back with the new settings in force), the debounced
// save that a change schedules, and the notification that "/updates"
// clients receive.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/CountFrameReader.hpp"
#include "support/Eventually.hpp"
#include "support/HttpTestClient.hpp"
#include "support/IsolatedNetwork.hpp"
#include "support/ServerProcess.hpp"
#include "support/TempDir.hpp"
#include "support/WsTestClient.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using Clock = std::chrono::steady_clock;
using testsupport::ServerProcess;

constexpr std::uint16_t kPort = 8080;

std::vector<std::string> ServerArgs(const testsupport::TempDir& dir) {
  return {"-sim", "-cfgdir", dir / "config", "-logdir", dir / "logs", "-tmpdir", dir / "tmp"};
}

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

struct Reply {
  unsigned status = 0;
  nlohmann::json body;
};

Reply Call(const std::string& method, const std::string& params = {}) {
  std::string body = R"({"jsonrpc":"2.0","id":"e2e","method":")" + method + "\"";
  if (!params.empty()) body += R"(,"params":)" + params;
  body += "}";
  auto r = testsupport::Fetch(kPort, "POST", "/api", body, "Content-Type: application/x-www-form-urlencoded\r\n");
  EXPECT_TRUE(r.has_value()) << method;
  if (!r) return {};
  return {r->status, nlohmann::json::parse(r->body, nullptr, false)};
}

// Waits for the n-th start of the program image to listen again.
::testing::AssertionResult Started(ServerProcess& server, std::size_t n) {
  if (!Eventually([&] { return Count(server.Output(), "Setting up WS Streams...") >= n; }, 30s)) {
    return ::testing::AssertionFailure() << "start " << n << " not seen\n" << server.Output();
  }
  if (!testsupport::WaitForListener(kPort, 30s))
    return ::testing::AssertionFailure() << "no listener\n" << server.Output();
  return ::testing::AssertionSuccess();
}

// After a restart: the same process, announced "Restarting...", running again.
::testing::AssertionResult Restarted(ServerProcess& server, std::size_t starts) {
  if (!Eventually([&] { return Count(server.Output(), "Restarting...") >= starts - 1; }, 30s)) {
    return ::testing::AssertionFailure() << "no restart\n" << server.Output();
  }
  if (auto r = Started(server, starts); !r) return r;
  if (waitpid(server.Pid(), nullptr, WNOHANG) != 0) return ::testing::AssertionFailure() << "process gone";
  return ::testing::AssertionSuccess();
}

std::string ConfigText(const testsupport::TempDir& dir) { return testsupport::ReadFile(dir / "config/config.json"); }

TEST(ApiRestarts, DriverSetupRestoreRebootAndDefaults) {
  QUILLON_RUN_ISOLATED(
      [] {
        testsupport::TempDir dir;
        ServerProcess server(QUILLON_BINARY, ServerArgs(dir));
        ASSERT_TRUE(Started(server, 1));

        // A new set of boards: channels 1 and 2 of rack 1, channel 1 of rack 2.
        Reply r = Call("updateDriverSetup", R"({"setup":{"1":[1,2],"2":[1]}})");
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, nlohmann::json::parse(R"({"jsonrpc":"2.0","id":"e2e"})"));
        ASSERT_TRUE(Restarted(server, 2));
        r = Call("getChannels");
        std::vector<std::string> ranks;
        for (const auto& [k, v] : r.body["result"].items()) ranks.push_back(k);
        EXPECT_EQ(ranks, (std::vector<std::string>{"1", "13", "2"}));
        EXPECT_EQ(r.body["result"]["13"]["mcuId"], 2);

        // A refused setup changes nothing and does not restart.
        r = Call("updateDriverSetup", R"({"setup":{"0":[1]}})");
        EXPECT_EQ(r.status, 400u);
        EXPECT_EQ(r.body["error"]["code"], -32603);

        // Restore point, a later change, restore: the restored value is in force.
        EXPECT_EQ(Call("setSerialNumber", R"({"value":"first"})").status, 200u);
        EXPECT_EQ(Call("backupSettings").status, 200u);
        EXPECT_EQ(Call("setSerialNumber", R"({"value":"second"})").status, 200u);
        r = Call("restoreSettings");
        EXPECT_EQ(r.status, 200u);
        ASSERT_TRUE(Restarted(server, 3));
        EXPECT_EQ(Call("getSerialNumber").body["result"]["value"], "first");
        EXPECT_EQ(Count(server.Output(), "Restarting..."), 2u);

        // A delayed reboot answers after its wait and comes back.
        const auto before = Clock::now();
        r = Call("reboot", R"({"delay":1})");
        EXPECT_EQ(r.status, 200u);
        EXPECT_GE(Clock::now() - before, 900ms);
        ASSERT_TRUE(Restarted(server, 4));

        // Defaults with a save pending: the save never brings the old
        // document back; the next start writes the defaults.
        EXPECT_EQ(Call("setSerialNumber", R"({"value":"pending"})").status, 200u);
        r = Call("loadDefaults");
        EXPECT_EQ(r.status, 200u);
        ASSERT_TRUE(Restarted(server, 5));
        EXPECT_EQ(Call("getSerialNumber").body["result"]["value"], "");
        EXPECT_EQ(Call("getChannels").body["result"].size(), 12u);
        // Past the old save's due time: what is checked is that it never comes.
        std::this_thread::sleep_for(4s);
        const auto doc = nlohmann::json::parse(ConfigText(dir));
        EXPECT_EQ(doc["backend"]["serialNumber"], "");
        EXPECT_EQ(doc["channels"].size(), 12u);

        ASSERT_TRUE(server.Signal(SIGTERM));
        EXPECT_EQ(server.WaitExit(20s), 0) << server.Output();
      },
      std::chrono::seconds(240));
}

// setSettings switches acquisition on: every "/updates" client gets the
// notification whose params are the reply's result, and the document holds
// the change 3 s after the call, not before.
TEST(ApiSettings, SetSettingsNotifiesAndSavesAfterThreeSeconds) {
  QUILLON_RUN_ISOLATED([] {
    testsupport::TempDir dir;
    ServerProcess server(QUILLON_BINARY, ServerArgs(dir));
    ASSERT_TRUE(Started(server, 1));
    testsupport::WsTestClient updates;
    ASSERT_FALSE(updates.Connect(kPort, "/updates"));

    const auto sent = Clock::now();
    const Reply r = Call("setSettings", R"({"backend":{"isRunning":true,"intTime":100,"timezone":"Europe/Paris"}})");
    const auto answered = Clock::now();
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.body["result"]["backend"]["isRunning"], true);
    EXPECT_EQ(r.body["result"]["backend"]["intTime"], 100);

    std::optional<nlohmann::json> note;
    while (!note) {
      const testsupport::WsRead f = updates.Read(10s);
      ASSERT_TRUE(f.frame) << f.ec.message();
      auto msg = nlohmann::json::parse(f.frame->data, nullptr, false);
      if (msg.value("method", "") == "setSettings") note = msg;
    }
    EXPECT_EQ((*note)["params"], r.body["result"]);
    EXPECT_FALSE(note->contains("id"));

    // The stored member (the time zone) reaches the document 3 s after the
    // call: not before it was sent, and not much later than its answer.
    const auto stored = [&] { return ConfigText(dir).find("\"Europe/Paris\"") != std::string::npos; };
    ASSERT_TRUE(Eventually(stored, 30s)) << ConfigText(dir);
    const auto now = Clock::now();
    EXPECT_GE(now - sent, 2900ms);
    EXPECT_LE(now - answered, 4500ms);

    ASSERT_TRUE(server.Signal(SIGTERM));
    EXPECT_EQ(server.WaitExit(20s), 0) << server.Output();
  });
}

// A count frame's counts by rank, and its integration size.
std::optional<std::map<std::uint32_t, std::uint32_t>> CountsByRank(const testsupport::WsFrame& message,
                                                                   std::uint32_t* intSize) {
  const auto frame = testsupport::ParseCountFrame(message);
  if (!frame) return std::nullopt;
  *intSize = frame->Size;
  std::map<std::uint32_t, std::uint32_t> out;
  for (const auto& item : frame->Items) out[item.Rank] = item.Counts;
  return out;
}

// The instrument driven from outside: acquisition switched on at 100 ms and a
// bias on channels 1 to 3, both over "/api"; the count stream then shows
// counts on those three channels only.
TEST(ApiSettings, AcquisitionAndBiasOverTheApiReachTheCountStream) {
  QUILLON_RUN_ISOLATED([] {
    testsupport::TempDir dir;
    ServerProcess server(QUILLON_BINARY, ServerArgs(dir));
    ASSERT_TRUE(Started(server, 1));
    testsupport::WsTestClient counts;
    ASSERT_FALSE(counts.Connect(kPort, "/counts"));

    Reply r = Call("setSettings", R"({"backend":{"isRunning":true,"intTime":100}})");
    ASSERT_EQ(r.status, 200u);
    // 14 uA: below the switching current of every simulated channel, on the
    // rising part of its count curve.
    r = Call("setSettings", R"({"channels":{"1":{"biasI":0.000014},"2":{"biasI":0.000014},"3":{"biasI":0.000014}}})");
    ASSERT_EQ(r.status, 200u) << r.body.dump();
    EXPECT_FLOAT_EQ(r.body["result"]["channels"]["2"]["biasI"].get<float>(), 14e-6f);

    const auto until = Clock::now() + 30s;
    std::optional<std::map<std::uint32_t, std::uint32_t>> seen;
    std::string last;
    while (!seen) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      ASSERT_GT(left.count(), 0) << "no frame with counts on ranks 1-3; last: " << last;
      const testsupport::WsRead f = counts.Read(left);
      ASSERT_TRUE(f.frame) << f.ec.message();
      std::uint32_t intSize = 0;
      auto items = CountsByRank(*f.frame, &intSize);
      if (!items || items->size() != 12 || intSize != 10) continue;
      last.clear();
      for (const auto& [rank, n] : *items) last += std::to_string(rank) + ":" + std::to_string(n) + " ";
      if ((*items)[1] > 0 && (*items)[2] > 0 && (*items)[3] > 0) seen = std::move(items);
    }
    for (const auto& [rank, n] : *seen) {
      if (rank <= 3) {
        EXPECT_GT(n, 0u) << rank;
      } else {
        EXPECT_EQ(n, 0u) << rank;
      }
    }
    ASSERT_TRUE(server.Signal(SIGTERM));
    EXPECT_EQ(server.WaitExit(20s), 0) << server.Output();
  });
}

}  // namespace
