// Camera maps uploaded to the real program ("-sim", each test in a network
// namespace of its own) in numbers and sizes that its upload memory budget
// must take: uploads that would fit are all accepted, those that must wait
// for room wait without holding a handler worker (another host's page and
// API calls are answered meanwhile), a file padded with blanks costs what it
// holds, and only what could never fit is refused. The program's memory
// under the thirty padded maps is measured by bench/upload_bench.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.hpp"
#include "support/HttpTestClient.hpp"
#include "support/IsolatedNetwork.hpp"
#include "support/ServerProcess.hpp"
#include "support/TempDir.hpp"
#include "support/UploadClients.hpp"
#include "web/UploadCost.hpp"
#include "web/Uploads.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::HttpReply;
using namespace testsupport::uploads;

constexpr std::uint16_t kPort = 8080;

std::vector<std::string> ServerArgs(const testsupport::TempDir& dir) {
  return {"-cfgdir", dir / "config", "-logdir", dir / "logs", "-tmpdir", dir / "tmp", "-sim"};
}

// Sends `request` on `count` connections whose bodies end together (once the
// program has read all but their last bytes); what each got.
std::vector<Outcome> EndingTogether(const std::string& request, int count, std::chrono::seconds patience) {
  Together t = SendTogether(kPort, request, count, 120s, patience);
  EXPECT_TRUE(t.allRead) << t.unread << " bytes unread";
  return std::move(t.outcomes);
}

// The program's handler worker threads now.
std::size_t Workers(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "http.worker" ? 1 : 0;
  }
  return n;
}

// Another host's page and a quick API call, asked for again and again until
// `done`: each must be answered. The time each took is reported; the test
// waits up to ten seconds for each, a bound of its own for a program under
// the sanitizers on a busy machine, not a pace the program promises.
constexpr std::chrono::milliseconds kUserPatience{10000};

struct UserService {
  int asked = 0;
  int unanswered = 0;
  double worstMs = 0;
  std::string first;  // the first that was not answered, or not with 200
};

UserService WatchUser(const std::atomic<bool>& done) {
  const std::string page = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string rpcBody = R"({"jsonrpc":"2.0","id":"1","method":"getBackend","params":null})";
  const std::string rpc =
      "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
      "application/json\r\nContent-Length: " +
      std::to_string(rpcBody.size()) + "\r\n\r\n" + rpcBody;
  UserService s;
  while (!done.load()) {
    for (const std::string* request : {&page, &rpc}) {
      const auto start = Clock::now();
      std::optional<HttpReply> r;
      try {
        testsupport::HttpConn conn(kPort, "127.0.0.2", kUserPatience);
        if (conn.Send(*request)) r = conn.Read(false, kUserPatience);
      } catch (const std::exception&) {
      }
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      ++s.asked;
      if (!r || r->status != 200) {
        if (s.unanswered++ == 0) s.first = r ? std::to_string(r->status) + " " + r->body.substr(0, 80) : "no answer";
      }
      s.worstMs = std::max(s.worstMs, ms);
    }
    std::this_thread::sleep_for(50ms);  // the user's pace
  }
  return s;
}

TEST(UploadBudget, LargeMapsCompletingTogetherAreAcceptedAndOneThatCouldNeverFitIsRefused) {
  QUILLON_RUN_ISOLATED(
      [] {
        testsupport::TempDir dir;
        testsupport::ServerProcess server(QUILLON_BINARY, ServerArgs(dir));
        ASSERT_TRUE(testsupport::WaitForListener(kPort, 60s)) << server.Output();

        // Two maps of 1.5 MiB whose bodies end at the same moment.
        const auto [accepted, other] = Accepted(EndingTogether(CameraMapRequest(DenseMap(3u << 19)), 2, 120s));
        EXPECT_EQ(accepted, 2) << other;

        // Four MiB of numbers in one list: its parse alone would take more
        // than the whole budget.
        std::string list = "[";
        while (list.size() < (4u << 20)) list += "0,";
        auto refused = testsupport::Fetch(kPort, "POST", "/upload/cameraMap", Form(list + "0]"), kFormType);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 413u);
        EXPECT_EQ(refused->body, R"({"error":"File too large to process"})");
        auto map = testsupport::Fetch(kPort, "GET", "/download/cameraMap");
        ASSERT_TRUE(map);
        EXPECT_EQ(map->status, 200u);
        EXPECT_EQ(map->body.rfind("{\n\t\"1\": 2,\n\t\"10\": 11,\n", 0), 0u) << map->body.substr(0, 40);  // as before

        EXPECT_TRUE(server.Signal(SIGTERM));
        EXPECT_EQ(server.WaitExit(60s), 0) << server.Output();
      },
      std::chrono::seconds(240));
}

TEST(UploadBudget, ThirtyMapsPaddedToTwentyMiBAtOnceAreAllAccepted) {
  QUILLON_RUN_ISOLATED(
      [] {
        testsupport::TempDir dir;
        testsupport::ServerProcess server(QUILLON_BINARY, ServerArgs(dir));
        ASSERT_TRUE(testsupport::WaitForListener(kPort, 60s)) << server.Output();

        // Each costs what it holds, not its length: all fit at once.
        const auto [accepted, other] = Accepted(EndingTogether(CameraMapRequest(PaddedMap(20u << 20)), 30, 240s));
        EXPECT_EQ(accepted, 30) << other;
        auto map = testsupport::Fetch(kPort, "GET", "/download/cameraMap");
        ASSERT_TRUE(map);
        EXPECT_EQ(map->body, "{\n\t\"1\": 2,\n\t\"3\": 4\n}");

        EXPECT_TRUE(server.Signal(SIGTERM));
        EXPECT_EQ(server.WaitExit(60s), 0) << server.Output();
      },
      std::chrono::seconds(280));
}

// A camera map of `bytes` bytes whose one tile is written with leading
// zeros: the program charges its parse for the error text that would quote
// that long name (more than half of the budget for a name of a mebibyte),
// though the parse is one quick pass over it, and the map it loads is
// {"1": 2}.
std::string LongNameMap(std::size_t bytes) { return "{\"" + std::string(bytes - 8, '0') + "1\":2}"; }

// What the program charges the parse of a camera map.
std::uint64_t MapCharge(const std::string& map) {
  web::JsonTally tally;
  tally.Feed(map);
  return web::JsonCharge(tally.Finish(), web::JsonUse::CameraMap);
}

TEST(UploadBudget, UploadsWaitingForRoomHoldNoWorker) {
  // Twenty maps, each of whose parse takes more than half the budget: they
  // are parsed one at a time while the rest wait. Were each waiting upload
  // to hold a worker, the pool would grow to one per upload (and with more
  // uploads than its 32 run out of them, so that the other host's requests
  // would wait for a parse to end). What shows that is the charge, not how
  // long a parse takes: the maps parse quickly, so that the last of them is
  // served long before the program's own limit of a minute on a wait, on a
  // slow or busy machine too.
  const std::string map = LongNameMap(1u << 20);
  ASSERT_GT(MapCharge(map), web::kUploadParseBudget / 2);
  ASSERT_LE(MapCharge(map), web::kUploadParseBudget);
  QUILLON_RUN_ISOLATED(
      [&map] {
        testsupport::TempDir dir;
        testsupport::ServerProcess server(QUILLON_BINARY, ServerArgs(dir));
        ASSERT_TRUE(testsupport::WaitForListener(kPort, 60s)) << server.Output();

        std::atomic<bool> done{false};
        UserService user;
        std::size_t mostWorkers = 0;
        std::thread watcher([&] { user = WatchUser(done); });
        std::thread counter([&] {
          while (!done.load()) {
            mostWorkers = std::max(mostWorkers, Workers(server.Pid()));
            std::this_thread::sleep_for(20ms);
          }
        });
        const auto outcomes = EndingTogether(CameraMapRequest(map), 20, 120s);
        done = true;
        watcher.join();
        counter.join();

        const auto [accepted, other] = Accepted(outcomes);
        EXPECT_EQ(accepted, 20) << other;
        std::cout << "handler workers at most: " << mostWorkers << "; the other host: " << user.asked
                  << " requests, worst " << user.worstMs << " ms\n";
        EXPECT_LT(mostWorkers, 10u);
        EXPECT_GT(user.asked, 0);
        EXPECT_EQ(user.unanswered, 0) << user.unanswered << " of " << user.asked
                                      << " requests of the other host not answered "
                                      << "(worst " << user.worstMs << " ms), first: " << user.first;
        auto loaded = testsupport::Fetch(kPort, "GET", "/download/cameraMap");
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->body, "{\n\t\"1\": 2\n}");

        EXPECT_TRUE(server.Signal(SIGTERM));
        EXPECT_EQ(server.WaitExit(60s), 0) << server.Output();
      },
      std::chrono::seconds(200));
}

}  // namespace
