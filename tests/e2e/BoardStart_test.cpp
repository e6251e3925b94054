// Runs the real program and checks three things a user sees around the start
// and the restart: rack 1's temperatures arrive even when rack 1 holds no
// channel of the settings; a simulated start says once, at Warn, that a rack
// has not reported yet; and a stop signal that arrives while a restart
// replaces the program never ends it by the signal's default action. Each
// program runs in a network namespace of its own (fixed ports).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/IsolatedNetwork.hpp"
#include "support/ServerProcess.hpp"
#include "support/TempDir.hpp"
#include "support/UdpPeer.hpp"
#include "support/WsTestClient.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::ServerProcess;

constexpr std::uint16_t kHttpPort = 8080;
constexpr std::uint16_t kMcuPort = 5006;

std::vector<std::string> ServerArgs(const testsupport::TempDir& dir, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-cfgdir", dir / "config", "-logdir", dir / "logs", "-tmpdir", dir / "tmp"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::string Log(const testsupport::TempDir& dir) { return testsupport::ReadFile(dir / "logs/server.log"); }

// Lines of `text` that hold `needle`.
int Lines(const std::string& text, const std::string& needle) { return ServerProcess::Count(text, needle); }

// The first "updateMCUs" notification on `client` that passes `want`, or nothing at the deadline.
std::optional<nlohmann::json> NextUpdate(testsupport::WsTestClient& client, Clock::time_point until,
                                         const std::function<bool(const nlohmann::json&)>& want) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    const testsupport::WsRead r = client.Read(left);
    if (!r.frame) return std::nullopt;
    auto msg = nlohmann::json::parse(r.frame->data, nullptr, /*allow_exceptions=*/false);
    if (!msg.is_discarded() && msg.value("method", "") == "updateMCUs" && want(msg)) return msg;
  }
}

// A 16-byte record of rack `id`: normal status, PLL locked, sensor voltages
// `t1` and `t2`, firmware 1.0.
std::vector<std::uint8_t> McuRecord(std::uint8_t id, float t1, float t2) {
  std::vector<std::uint8_t> b(16, 0);
  b[0] = id;
  b[1] = 0;  // status: normal
  b[2] = 1;  // PLL locked
  std::memcpy(b.data() + 4, &t1, 4);
  std::memcpy(b.data() + 8, &t2, 4);
  b[12] = 1;
  return b;
}

TEST(BoardStart, RackOneTemperaturesArriveWhenRackOneHoldsNoChannel) {
  QUILLON_RUN_ISOLATED([] {
    testsupport::TempDir dir;
    {
      // The default document, then every channel moved to rack 2.
      ServerProcess first(QUILLON_BINARY, ServerArgs(dir));
      ASSERT_TRUE(first.WaitOutput("Setting up WS Streams...\n", 60s)) << first.Output();
      ASSERT_TRUE(first.Signal(SIGTERM));
      ASSERT_EQ(first.WaitExit(60s), 0) << first.Output();
    }
    const std::string path = dir / "config/config.json";
    nlohmann::json doc = nlohmann::json::parse(testsupport::ReadFile(path));
    ASSERT_TRUE(doc.contains("channels")) << doc.dump();
    for (auto& ch : doc["channels"]) ch["mcuId"] = 2;
    if (doc.contains("mcus")) {
      for (auto& m : doc["mcus"]) m["mcuId"] = 2;
    }
    testsupport::WriteFile(path, doc.dump(1, '\t'));

    ServerProcess server(QUILLON_BINARY, ServerArgs(dir));
    ASSERT_TRUE(testsupport::WaitForListener(kHttpPort, 60s)) << server.Output() << Log(dir);
    testsupport::WsTestClient updates;
    ASSERT_FALSE(updates.Connect(kHttpPort, "/updates"));

    // Rack 1's board reports; the default calibration turns 1.617 V into a
    // few kelvin.
    testsupport::UdpPeer board;
    const auto until = Clock::now() + 20s;
    std::optional<nlohmann::json> note;
    while (!note && Clock::now() < until) {
      board.Send(McuRecord(1, 1.617f, 1.0f), kMcuPort);
      note = NextUpdate(updates, std::min(until, Clock::now() + 500ms),
                        [](const nlohmann::json& n) { return n["params"].contains("temperatures"); });
    }
    ASSERT_TRUE(note) << "no temperatures from rack 1\nlog:\n" << Log(dir);
    SCOPED_TRACE(note->dump());
    const auto& sample = (*note)["params"]["temperatures"][0];
    EXPECT_NEAR(sample["1"].value("voltage", 0.0), 1.617, 1e-6);
    EXPECT_GT(sample["1"].value("temperature", 0.0), 2.0);
    // Rack 1 is not part of the model: no status or PLL lock of it.
    EXPECT_FALSE((*note)["params"].contains("mcuStatus"));
    EXPECT_FALSE((*note)["params"].contains("pllLock"));

    ASSERT_TRUE(server.Signal(SIGTERM));
    EXPECT_EQ(server.WaitExit(30s), 0) << server.Output();
    const std::string log = Log(dir);
    EXPECT_EQ(Lines(log, "not configured: temperatures only mcuID=1"), 1) << log;
  });
}

TEST(BoardStart, SimulatedStartSaysOnceAtWarnThatARackHasNotReportedYet) {
  QUILLON_RUN_ISOLATED([] {
    testsupport::TempDir dir;
    ServerProcess server(QUILLON_BINARY, ServerArgs(dir, {"-sim"}));
    ASSERT_TRUE(testsupport::WaitForListener(kHttpPort, 60s)) << server.Output() << Log(dir);
    testsupport::WsTestClient updates;
    ASSERT_FALSE(updates.Connect(kHttpPort, "/updates"));
    // The simulated rack 1 reports about 6 s after the start; the channel
    // units ask for a sync of rack 1 before that.
    const auto reported = NextUpdate(updates, Clock::now() + 20s, [](const nlohmann::json& n) {
      return n["params"].contains("mcuStatus") || n["params"].contains("pllLock");
    });
    ASSERT_TRUE(reported) << "rack 1 never reported\nlog:\n" << Log(dir);

    ASSERT_TRUE(server.Signal(SIGTERM));
    EXPECT_EQ(server.WaitExit(30s), 0) << server.Output();
    const std::string log = Log(dir);
    EXPECT_EQ(Lines(log, " WARN MCU has not reported yet, command not sent mcuID=1"), 1) << log;
    EXPECT_EQ(Lines(log, "has no known address"), 0) << log;
    EXPECT_EQ(Lines(log, " ERROR "), 0) << log;
  });
}

TEST(BoardStart, StopSignalsDuringARestartAreQueuedNotFatal) {
  QUILLON_RUN_ISOLATED([] {
    testsupport::TempDir dir;
    ServerProcess server(QUILLON_BINARY, ServerArgs(dir));
    ASSERT_TRUE(server.WaitStdOutCount("Setting up logger...\n", 1, 60s)) << server.Output();
    ASSERT_TRUE(server.WaitStdOutCount("Make paths...\n", 1, 60s)) << server.Output();
    ASSERT_TRUE(testsupport::WaitForListener(kHttpPort, 60s)) << server.Output();

    ASSERT_TRUE(server.Signal(SIGUSR1));
    ASSERT_TRUE(server.WaitOutput("Restarting...\n", 30s)) << server.Output();
    // Stop signals all through the close, the replacement of the image and
    // the start of the new one: each is either taken by a running image or
    // held pending for the next, never acted on by default (which would end
    // the process by the signal).
    std::optional<int> status;
    while (!(status = server.WaitStatus(1ms))) {
      ASSERT_TRUE(server.Signal(SIGTERM) || server.WaitStatus(5s)) << server.Output();
    }
    ASSERT_FALSE(WIFSIGNALED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << server.Output();
    const std::string out = server.StdOut();
    // The new image started, and a stop signal ended it.
    EXPECT_EQ(Lines(out, "Make paths...\n"), 2) << out;
    EXPECT_EQ(Lines(out, "Received interrupt signal, shutting down...\n"), 1) << out;
  });
}

}  // namespace
