// Drives the real program ("-sim": simulated racks on loopback) from outside
// through POST "/api" as a script would, and watches the effect on the
// "/counts" and "/updates" streams and in the settings document. Runs in a
// network namespace of its own: the fixed ports never collide.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "helpers/LittleEndian.hpp"
#include "support/CountFrameReader.hpp"
#include "support/HttpTestClient.hpp"
#include "support/IsolatedNetwork.hpp"
#include "support/ServerProcess.hpp"
#include "support/TempDir.hpp"
#include "support/WsTestClient.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::ServerProcess;

constexpr std::uint16_t kPort = 8080;

std::vector<std::string> ServerArgs(const testsupport::TempDir& dir) {
  return {"-cfgdir", dir / "config", "-logdir", dir / "logs", "-tmpdir", dir / "tmp", "-sim"};
}

std::string Log(const testsupport::TempDir& dir) { return testsupport::ReadFile(dir / "logs/server.log"); }

std::optional<testsupport::HttpReply> Api(const std::string& body) {
  return testsupport::Fetch(kPort, "POST", "/api", body, "Content-Type: application/json\r\n");
}

// Counts of one count frame by rank; nullopt for any other frame.
std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> CountsOf(const testsupport::WsFrame& f) {
  const auto frame = testsupport::ParseCountFrame(f);
  if (!frame) return std::nullopt;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const auto& item : frame->Items) out.emplace_back(item.Rank, item.Counts);
  return out;
}

std::string Describe(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& counts) {
  std::ostringstream s;
  for (const auto& [rank, n] : counts) s << " [" << rank << ": " << n << "]";
  return s.str();
}

// Reads "/counts" until `accept` holds for a frame; false at the deadline.
template <class Accept>
bool WaitFrame(testsupport::WsTestClient& ws, std::chrono::milliseconds timeout, Accept accept, std::string* last) {
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    const testsupport::WsRead r = ws.Read(left);
    if (!r.frame) return false;
    if (accept(*r.frame, last)) return true;
  }
  return false;
}

// Counts non-zero for exactly the ranks in `on` (of the 12 default channels).
auto CountsOn(std::vector<std::uint32_t> on) {
  return [on](const testsupport::WsFrame& f, std::string* last) {
    const auto counts = CountsOf(f);
    if (!counts) return false;
    *last = Describe(*counts);
    if (counts->size() != 12) return false;
    for (const auto& [rank, n] : *counts) {
      const bool want = std::find(on.begin(), on.end(), rank) != on.end();
      if ((n != 0) != want) return false;
    }
    return true;
  };
}

TEST(ApiDrive, AcquisitionBiasAndSweepsFromOutside) {
  QUILLON_RUN_ISOLATED([] {
    testsupport::TempDir dir;
    ServerProcess server(QUILLON_BINARY, ServerArgs(dir));
    ASSERT_TRUE(testsupport::WaitForListener(kPort, 30s)) << server.Output();
    const std::string config = dir / "config/config.json";

    testsupport::WsTestClient counts, updates;
    ASSERT_FALSE(counts.Connect(kPort, "/counts"));
    ASSERT_FALSE(updates.Connect(kPort, "/updates"));

    // Watches the settings document from the moment of the change: the save
    // comes 3 s after the last request for it, so not 3 s before the call
    // was sent, nor much later than 3 s after its answer.
    const std::string marker = "\"latchV\": 0.03";
    ASSERT_EQ(testsupport::ReadFile(config).find(marker), std::string::npos);
    std::optional<Clock::time_point> savedAt;
    const auto changed = Clock::now();
    std::jthread watcher([&] {
      while (Clock::now() - changed < 30s) {
        if (testsupport::ReadFile(config).find(marker) != std::string::npos) {
          savedAt = Clock::now();
          return;
        }
        std::this_thread::sleep_for(20ms);  // polling a file: there is no event to wait on
      }
    });

    // Acquisition on, integration time 100 ms, and one channel change that the
    // document keeps.
    const auto set = Api(R"({"jsonrpc":"2.0","id":"s","method":"setSettings","params":)"
                         R"({"backend":{"isRunning":true,"intTime":100},"channels":{"4":{"latchV":0.03}}}})");
    const auto answered = Clock::now();
    ASSERT_TRUE(set);
    EXPECT_EQ(set->status, 200u) << set->body;
    EXPECT_EQ(set->Header("Content-Type"), "application/json");
    const auto reply = nlohmann::json::parse(set->body, nullptr, false);
    ASSERT_TRUE(reply.is_object() && reply.contains("result")) << set->body;
    EXPECT_EQ(reply["result"]["backend"]["isRunning"], true);
    EXPECT_EQ(reply["result"]["backend"]["intTime"], 100);

    // 14 uA on ranks 1 to 3.
    const auto bias =
        Api(R"({"jsonrpc":"2.0","id":"b","method":"setBiasCurrent","params":{"ranks":[1,2,3],"value":14}})");
    ASSERT_TRUE(bias);
    EXPECT_EQ(bias->status, 200u);
    EXPECT_EQ(bias->body, R"({"jsonrpc":"2.0","id":"b"})");

    // The "/updates" clients see the change with the reply's result as params.
    {
      std::optional<nlohmann::json> note;
      const auto until = Clock::now() + 10s;
      while (!note && Clock::now() < until) {
        const testsupport::WsRead r =
            updates.Read(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
        ASSERT_TRUE(r.frame) << r.ec.message();
        auto msg = nlohmann::json::parse(r.frame->data, nullptr, false);
        if (msg.is_object() && msg.value("method", "") == "setSettings") note = std::move(msg);
      }
      ASSERT_TRUE(note) << "no setSettings notification";
      EXPECT_EQ(note->value("jsonrpc", ""), "2.0");
      EXPECT_FALSE(note->contains("id"));
      EXPECT_EQ((*note)["params"], reply["result"]);
    }

    // Counts on the biased channels only.
    std::string last;
    EXPECT_TRUE(WaitFrame(counts, 15s, CountsOn({1, 2, 3}), &last)) << "last frame:" << last << "\nlog:\n" << Log(dir);

    // An IV sweep on rank 1: IV frames arrive, and the channel reports the
    // sweep in the writer's shortest spelling.
    const auto iv = Api(R"({"id":"iv","method":"startIV","params":)"
                        R"({"ranks":[1],"startValue":0,"stop":10,"step":0.5,"intTime":25}})");
    ASSERT_TRUE(iv);
    EXPECT_EQ(iv->body, R"({"jsonrpc":"2.0","id":"iv"})");
    const auto read = Api(R"({"id":"r","method":"getChannels"})");
    ASSERT_TRUE(read);
    EXPECT_NE(read->body.find(R"("biasIStop":0.00001,"biasIStep":5e-7)"), std::string::npos) << read->body;
    EXPECT_TRUE(WaitFrame(
        counts, 15s,
        [](const testsupport::WsFrame& f, std::string* l) {
          *l = std::to_string(f.data.size()) + " bytes, first " + std::to_string(f.data.empty() ? -1 : f.data[0]);
          return f.binary && f.data.size() > 1 && f.data[0] == 1 && (f.data.size() - 1) % 21 == 0;
        },
        &last))
        << "no IV frame; last " << last << "\nlog:\n"
        << Log(dir);

    // A step time under one sequence: no sweep to play. The rack goes on
    // counting, no IV point of that channel ever comes, and the server goes
    // on answering.
    const auto shortSweep = Api(R"({"id":"iv5","method":"startIV","params":)"
                                R"({"ranks":[2],"start":0,"stop":10,"step":0.5,"intTime":5}})");
    ASSERT_TRUE(shortSweep);
    EXPECT_EQ(shortSweep->body, R"({"jsonrpc":"2.0","id":"iv5"})");
    std::size_t countFrames = 0, rankTwoPoints = 0;
    for (const auto until = Clock::now() + 3s; Clock::now() < until;) {
      const testsupport::WsRead r =
          counts.Read(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
      if (!r.frame) {
        ASSERT_TRUE(r.TimedOut()) << r.ec.message();
        break;
      }
      std::string ignored;
      if (CountsOn({1, 2, 3})(*r.frame, &ignored)) ++countFrames;
      const std::string& b = r.frame->data;
      if (b.empty() || b[0] != 1) continue;
      const auto* p = reinterpret_cast<const std::uint8_t*>(b.data());
      for (std::size_t at = 1; at + 21 <= b.size(); at += 21) rankTwoPoints += helpers::le::GetU32(p + at + 1) == 2;
    }
    EXPECT_GE(countFrames, 20u) << "the rack stopped counting\nlog:\n" << Log(dir);
    EXPECT_EQ(rankTwoPoints, 0u);
    const auto status = Api(R"({"id":"st","method":"ivStatus"})");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200u);

    watcher.join();
    ASSERT_TRUE(savedAt) << "the change never reached " << config;
    EXPECT_GE(*savedAt - changed, 3s);
    EXPECT_LE(*savedAt - answered, 4s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(*savedAt - answered).count() << " ms after the answer";

    ASSERT_TRUE(server.Signal(SIGTERM));
    EXPECT_EQ(server.WaitExit(20s), 0) << server.Output();
  });
}

}  // namespace
