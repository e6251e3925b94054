// The real program under the load of many clients, each server in a network
// namespace of its own: idle keep-alive connections and clients that trickle
// a header in byte by byte must not keep a fresh client out, a handler that
// waits must not hold up other requests, and both streams carry a hundred
// clients each at once.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/beast/websocket/error.hpp>

#include "support/Eventually.hpp"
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

std::vector<std::string> ServerArgs(const testsupport::TempDir& dir, std::vector<std::string> extra) {
  std::vector<std::string> args = {"-cfgdir", dir / "config", "-logdir", dir / "logs", "-tmpdir", dir / "tmp"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::string EntryPage() { return testsupport::ReadFile(std::string(QUILLON_SOURCE_DIR) + "/web/static/index.html"); }

// A JSON-RPC call as raw request bytes.
std::string ApiRequest(const std::string& body) {
  return "POST /api HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The user's page and a script's call (and, when asked, the "/updates"
// handshake) are answered, all within `within`.
void ExpectUserServed(int round, std::chrono::milliseconds within, bool updatesHandshake) {
  const auto asked = Clock::now();
  const auto page = testsupport::Fetch(kPort, "GET", "/");
  ASSERT_TRUE(page) << round;
  EXPECT_EQ(page->status, 200u) << round;
  const std::string reply = testsupport::RpcCall(kPort, "getSettings", "null");
  EXPECT_NE(reply.find(R"("result":{)"), std::string::npos) << round << ": " << reply;
  if (updatesHandshake) {
    testsupport::WsTestClient updates;
    EXPECT_FALSE(updates.Connect(kPort, "/updates")) << round;
  }
  EXPECT_LT(Clock::now() - asked, within) << round;
}

// True when bytes of the answer on `conn` have arrived (none is read).
bool AnswerCame(const testsupport::HttpConn& conn) {
  pollfd p{conn.Fd(), POLLIN, 0};
  return !conn.Received().empty() || ::poll(&p, 1, 0) > 0;
}

// The program has restarted (its start-up line twice) and serves again; then
// it stops cleanly.
void ExpectRestartedThenStops(ServerProcess& server) {
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return ServerProcess::Count(server.Output(), "Setting up WS Streams...") == 2; }, 30s))
      << server.Output();
  ASSERT_TRUE(testsupport::WaitForListener(kPort, 30s)) << server.Output();
  ASSERT_TRUE(server.Signal(SIGTERM));
  EXPECT_EQ(server.WaitExit(20s), 0) << server.Output();
}

// A plain TCP connection to the server that the test writes to byte by byte,
// from `from` (any 127.x address plays a host of its own).
class RawConn {
 public:
  explicit RawConn(const std::string& from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (fd_ < 0 || ::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  bool Ok() const { return ok_; }
  bool SendByte(char c) { return ::send(fd_, &c, 1, MSG_NOSIGNAL) == 1; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(WebLoad, IdleAndTricklingClientsDoNotKeepAFreshClientOut) {
  QUILLON_RUN_ISOLATED([] {
    testsupport::TempDir dir;
    ServerProcess server(QUILLON_BINARY, ServerArgs(dir, {}));
    ASSERT_TRUE(testsupport::WaitForListener(kPort, 30s)) << server.Output();
    const std::string page = EntryPage();

    // 1,000 browser-like connections from ten hosts: one request each, then
    // kept alive and idle.
    constexpr int kIdle = 1000;
    std::vector<std::unique_ptr<testsupport::HttpConn>> idle;
    idle.reserve(kIdle);
    for (int i = 0; i < kIdle; ++i) {
      idle.push_back(std::make_unique<testsupport::HttpConn>(kPort, "127.0.1." + std::to_string(1 + i % 10)));
      ASSERT_TRUE(idle.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
      auto reply = idle.back()->Read();
      ASSERT_TRUE(reply) << i;
      ASSERT_EQ(reply->status, 200u) << i;
    }

    // 300 connections from three other hosts that send a request header one
    // byte per second.
    constexpr int kTricklers = 300;
    const std::string header = "GET / HTTP/1.1\r\nHost: x\r\nUser-Agent: slow\r\n\r\n";
    std::vector<std::unique_ptr<RawConn>> tricklers;
    for (int i = 0; i < kTricklers; ++i) {
      tricklers.push_back(std::make_unique<RawConn>("127.0.2." + std::to_string(1 + i % 3)));
      ASSERT_TRUE(tricklers.back()->Ok()) << i;
    }
    for (std::size_t b = 0; b < 3; ++b) {
      for (auto& t : tricklers) ASSERT_TRUE(t->SendByte(header[b]));
      std::this_thread::sleep_for(1s);  // the pace of the trickle, not a wait for a result
    }

    // A fresh client is answered at once, page and script call alike, and so
    // is one of the idle ones.
    const auto fresh = testsupport::Fetch(kPort, "GET", "/");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 200u);
    EXPECT_EQ(fresh->body, page);
    const auto call = testsupport::Fetch(kPort, "POST", "/api",
                                         R"({"jsonrpc":"2.0","id":"load","method":"getSettings","params":null})",
                                         "Content-Type: application/json\r\n");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->status, 200u);
    EXPECT_NE(call->body.find(R"("result":{)"), std::string::npos) << call->body;
    EXPECT_NE(call->body.find(R"("id":"load")"), std::string::npos) << call->body;
    ASSERT_TRUE(idle.front()->Send("GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto again = idle.front()->Read();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200u);
    for (auto& t : tricklers) EXPECT_TRUE(t->SendByte(header[3]));

    ASSERT_TRUE(server.Signal(SIGTERM));
    EXPECT_EQ(server.WaitExit(20s), 0) << server.Output();
    EXPECT_EQ(server.Output().find("HTTP server shutdown failed"), std::string::npos) << server.Output();
  });
}

// One request from `from` on a fresh connection, and how long its answer took.
std::pair<std::optional<testsupport::HttpReply>, Clock::duration> TimedRequest(const std::string& from,
                                                                               const std::string& request) {
  const auto asked = Clock::now();
  testsupport::HttpConn c(kPort, from);
  if (!c.Send(request)) return {std::nullopt, Clock::now() - asked};
  auto reply = c.Read(false, 10s);
  return {std::move(reply), Clock::now() - asked};
}

// The soft descriptor limit as /proc tells it for a process, and the hard one.
std::pair<std::string, std::string> OpenFilesLimit(pid_t pid) {
  std::istringstream in(testsupport::ReadFile("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// Started with a soft descriptor limit of 256 under a hard one of 400, the
// program raises the soft limit to the hard one and fits its connection cap
// into what that leaves. One host that opens 500 connections (idle ones
// and header tricklers) then holds at most its share, and another host is
// served at once: page, script call and "/updates" handshake.
TEST(WebLoad, OneHostWithHundredsOfConnectionsLeavesAnotherServed) {
  QUILLON_RUN_ISOLATED([] {
    testsupport::TempDir dir;
    std::vector<std::string> args = {"-c", "ulimit -Sn 256 && ulimit -Hn 400 && exec \"$0\" \"$@\"", QUILLON_BINARY};
    for (auto& a : ServerArgs(dir, {})) args.push_back(a);
    ServerProcess server("/bin/sh", args);
    ASSERT_TRUE(testsupport::WaitForListener(kPort, 30s)) << server.Output();
    EXPECT_EQ(OpenFilesLimit(server.Pid()), std::make_pair(std::string("400"), std::string("400")));

    std::vector<std::unique_ptr<RawConn>> attacker;
    for (int i = 0; i < 500; ++i) {
      attacker.push_back(std::make_unique<RawConn>("127.0.0.1"));
      ASSERT_TRUE(attacker.back()->Ok()) << i;
      if (i % 2 == 1) (void)attacker.back()->SendByte('G');  // a header that never ends
    }

    const std::string user = "127.0.0.2";
    const auto [page, pageTime] = TimedRequest(user, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200u);
    EXPECT_EQ(page->body, EntryPage());
    const std::string call = R"({"jsonrpc":"2.0","id":"u","method":"getSettings","params":null})";
    const auto [settings, callTime] =
        TimedRequest(user, "POST /api HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(call.size()) + "\r\n\r\n" + call);
    ASSERT_TRUE(settings);
    EXPECT_NE(settings->body.find(R"("result":{)"), std::string::npos) << settings->body;
    const auto [updates, updatesTime] =
        TimedRequest(user,
                     "GET /updates HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    ASSERT_TRUE(updates);
    EXPECT_EQ(updates->status, 101u);
    // Well inside a second each, however slowly the build runs.
    for (const auto took : {pageTime, callTime, updatesTime}) EXPECT_LT(took, 2s);

    attacker.clear();
    ASSERT_TRUE(server.Signal(SIGTERM));
    EXPECT_EQ(server.WaitExit(20s), 0) << server.Output();
    const std::string log = testsupport::ReadFile(dir / "logs/server.log");
    EXPECT_NE(log.find("http connection cap lowered to fit the descriptor limit cap=200 limit=400"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("http accept failed"), std::string::npos) << log;
  });
}

// "reboot" with a delay holds its request for the whole delay. Meanwhile the
// page and a script's calls are answered at once, one after another, and
// the wait ends in the restart.
TEST(WebLoad, AHandlerThatWaitsTenSecondsDelaysNoOtherRequest) {
  QUILLON_RUN_ISOLATED([] {
    testsupport::TempDir dir;
    ServerProcess server(QUILLON_BINARY, ServerArgs(dir, {}));
    ASSERT_TRUE(testsupport::WaitForListener(kPort, 30s)) << server.Output();

    testsupport::HttpConn waiting(kPort);
    const std::string body = R"({"jsonrpc":"2.0","id":"wait","method":"reboot","params":{"delay":10}})";
    const auto sent = Clock::now();
    ASSERT_TRUE(waiting.Send(ApiRequest(body)));
    // The handler prints the delay before it starts waiting.
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return ServerProcess::Count(server.Output(), "DEBUG reboot: delay: 10\n") == 1; }, 10s))
        << server.Output();

    // Rounds of another user while the call waits, judged by the order of
    // the answers, not by how long each took: at least two are answered
    // before the call's answer comes. (Were the waiting handler to hold the
    // others up, the first round would be answered only after it.)
    int before = 0;
    for (int i = 0; i < 10 && !AnswerCame(waiting); ++i) {
      ExpectUserServed(i, 20s, false);
      if (AnswerCame(waiting)) break;
      ++before;
      std::this_thread::sleep_for(300ms);  // the user's pace
    }
    EXPECT_GE(before, 2) << "rounds answered while the other call waited";

    const auto done = waiting.Read(false, 20s);
    ASSERT_TRUE(done) << server.Output();
    EXPECT_EQ(done->status, 200u);
    EXPECT_EQ(done->body, R"({"jsonrpc":"2.0","id":"wait"})");
    EXPECT_GE(Clock::now() - sent, 10s);
    // The new image is up (a stop signal during the restart's close would
    // not stop the restart).
    ExpectRestartedThenStops(server);
  });
}

// More waiting requests than there are workers: delayed reboots and uploads
// whose body trickles in. The page, a script's call and a stream handshake
// are still answered at once; callers that hang up are let go, and a delay
// whose caller hung up still ends in the restart.
TEST(WebLoad, MoreWaitingRequestsThanWorkersDelayNoOtherRequest) {
  QUILLON_RUN_ISOLATED([] {
    testsupport::TempDir dir;
    ServerProcess server(QUILLON_BINARY, ServerArgs(dir, {}));
    ASSERT_TRUE(testsupport::WaitForListener(kPort, 30s)) << server.Output();

    constexpr int kEach = 40;  // beyond the 32 workers
    const std::string reboot = R"({"jsonrpc":"2.0","id":"wait","method":"reboot","params":{"delay":3600}})";
    const std::string form =
        "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"m.json\"\r\n\r\n{}\r\n--B--\r\n";
    std::vector<std::unique_ptr<testsupport::HttpConn>> waiting;
    for (int i = 0; i < kEach; ++i) {
      waiting.push_back(std::make_unique<testsupport::HttpConn>(kPort));
      ASSERT_TRUE(
          waiting.back()->Send("POST /api HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(reboot.size()) + "\r\n\r\n" + reboot));
      waiting.push_back(std::make_unique<testsupport::HttpConn>(kPort));
      ASSERT_TRUE(waiting.back()->Send(
          "POST /upload/cameraMap HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\n"
          "Content-Length: " +
          std::to_string(form.size()) + "\r\n\r\n" + form.substr(0, 1)));
    }
    for (int round = 0; round < 5; ++round) ExpectUserServed(round, 1s, true);

    // The uploads end and are answered; the reboots' callers hang up.
    for (std::size_t i = 1; i < waiting.size(); i += 2) {
      ASSERT_TRUE(waiting[i]->Send(form.substr(1)));
      const auto done = waiting[i]->Read();
      ASSERT_TRUE(done) << i;
      EXPECT_EQ(done->body, R"({"status":"success"})") << i;
    }
    waiting.clear();
    for (int round = 5; round < 8; ++round) ExpectUserServed(round, 1s, true);

    // A short delay whose caller hangs up at once still restarts.
    {
      const std::string soon = R"({"jsonrpc":"2.0","id":"soon","method":"reboot","params":{"delay":1}})";
      testsupport::HttpConn gone(kPort);
      ASSERT_TRUE(gone.Send(ApiRequest(soon)));
    }
    ExpectRestartedThenStops(server);
  });
}

TEST(WebLoad, AHundredClientsOnEachStreamAtOnce) {
  QUILLON_RUN_ISOLATED([] {
    testsupport::TempDir dir;
    ServerProcess server(QUILLON_BINARY, ServerArgs(dir, {"-sim"}));
    ASSERT_TRUE(testsupport::WaitForListener(kPort, 30s)) << server.Output();

    constexpr int kEach = 100;
    std::vector<std::unique_ptr<testsupport::WsTestClient>> counts, updates;
    for (int i = 0; i < kEach; ++i) {
      counts.push_back(std::make_unique<testsupport::WsTestClient>());
      ASSERT_FALSE(counts.back()->Connect(kPort, "/counts")) << i;
      updates.push_back(std::make_unique<testsupport::WsTestClient>());
      ASSERT_FALSE(updates.back()->Connect(kPort, "/updates")) << i;
    }
    // Every "/updates" client receives the simulated rack's notification
    // (rack 1 reports every 5 s).
    for (int i = 0; i < kEach; ++i) {
      const testsupport::WsRead r = updates[static_cast<std::size_t>(i)]->Read(15s);
      ASSERT_TRUE(r.frame) << i << ": " << r.ec.message();
      EXPECT_FALSE(r.frame->binary);
      EXPECT_NE(r.frame->data.find("\"method\""), std::string::npos) << r.frame->data;
    }
    // The page is still served while both streams run.
    const auto page = testsupport::Fetch(kPort, "GET", "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200u);

    // The stop with 200 open streams is prompt, and every client of both
    // streams is told goodbye with a normal closure (each client answers on
    // a thread of its own, as 200 browsers would).
    const auto stop = Clock::now();
    ASSERT_TRUE(server.Signal(SIGTERM));
    std::vector<testsupport::WsRead> ends(2 * kEach);
    {
      std::vector<std::thread> readers;
      for (std::size_t i = 0; i < ends.size(); ++i) {
        auto* client = i < kEach ? counts[i].get() : updates[i - kEach].get();
        readers.emplace_back([client, &ends, i] { ends[i] = client->ReadToEnd(nullptr, 10s); });
      }
      for (auto& t : readers) t.join();
    }
    for (std::size_t i = 0; i < ends.size(); ++i) {
      EXPECT_EQ(ends[i].ec, boost::beast::websocket::error::closed) << i << ": " << ends[i].ec.message();
      EXPECT_EQ(ends[i].closeCode, 1000) << i;
    }
    EXPECT_EQ(server.WaitExit(20s), 0) << server.Output();
    EXPECT_LT(Clock::now() - stop, 6s);
    const std::string log = testsupport::ReadFile(dir / "logs/server.log");
    EXPECT_EQ(log.find("Websocket client too slow"), std::string::npos);
    EXPECT_EQ(server.Output().find("HTTP server shutdown failed"), std::string::npos) << server.Output();
  });
}

}  // namespace
