// The event streams over a real HTTP server on loopback.

#include "web/EventStreams.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shared/AppContext.hpp"
#include "support/Eventually.hpp"
#include "support/HttpTestClient.hpp"
#include "support/LogCapture.hpp"
#include "upgrade/UpgradeManager.hpp"

namespace {

using namespace std::chrono_literals;

class EventStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.Upgrader = upgrader;
    server.Get("/ping", [](web::Context& c) -> helpers::Error {
      c.RespondText(200, "pong");
      return {};
    });
    server.Get("/heartbeat", web::HeartBeatHandler);
    server.Get("/terminal_output", web::TerminalOutputHandlerAdapter(ctx));
    ASSERT_FALSE(server.StartOnFreePort("127.0.0.1"));
  }
  void TearDown() override { (void)server.Shutdown(); }  // the test is over either way

  std::unique_ptr<testsupport::HttpConn> Open(const std::string& path) {
    auto c = std::make_unique<testsupport::HttpConn>(server.Port());
    EXPECT_TRUE(c->Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    return c;
  }
  bool WaitClients(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (upgrader->Clients() != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);  // polls the registration, bounded by the deadline
    }
    return true;
  }

  std::shared_ptr<upgrade::UpgradeManager> upgrader = std::make_shared<upgrade::UpgradeManager>();
  shared::AppContext ctx;
  // Two handler threads at most: an open stream must not hold one.
  static web::ServerConfig TwoWorkers() {
    web::ServerConfig cfg;
    cfg.maxWorkers = 2;
    cfg.coreWorkers = 1;
    return cfg;
  }
  web::Server server{TwoWorkers()};
};

void ExpectEventHeaders(const std::string& received) {
  EXPECT_NE(received.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(received.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(received.find("Cache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_NE(received.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
}

TEST_F(EventStreams, HeartbeatAtOnceThenEveryFiveSecondsUntilShutdown) {
  const auto start = std::chrono::steady_clock::now();
  auto c = Open("/heartbeat");
  ASSERT_TRUE(c->ReadUntil(":heartbeat\n\n", 3s));
  ExpectEventHeaders(c->Received());
  const std::size_t first = c->Received().size();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The second chunk: the 12 bytes again after the first chunk's end.
  ASSERT_TRUE(c->ReadUntil(":heartbeat\n\n\r\nc\r\n:heartbeat\n\n", 10s));
  EXPECT_GT(c->Received().size(), first);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);
  // A shutdown ends the stream well within its grace time.
  const auto down = std::chrono::steady_clock::now();
  EXPECT_FALSE(server.Shutdown());
  EXPECT_TRUE(c->WaitClosed(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - down, 5s);
}

TEST_F(EventStreams, OpenStreamsHoldNoHandlerThread) {
  std::vector<std::unique_ptr<testsupport::HttpConn>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(Open("/heartbeat"));
    ASSERT_TRUE(streams.back()->ReadUntil(":heartbeat\n\n", 3s));
  }
  streams.push_back(Open("/terminal_output"));
  streams.push_back(Open("/terminal_output"));
  ASSERT_TRUE(WaitClients(2));
  // Five open streams and two handler threads: a plain request still runs.
  auto reply = testsupport::Fetch(server.Port(), "GET", "/ping");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "pong");
}

TEST_F(EventStreams, TerminalClientsGetEveryLineInOrderThenTheEnd) {
  auto a = Open("/terminal_output");
  auto b = Open("/terminal_output");
  ASSERT_TRUE(WaitClients(2));
  upgrader->Broadcast("first");
  upgrader->Broadcast("second line");
  upgrader->Broadcast(upgrade::UpgradeManager::kRebooting);
  upgrader->BroadcastClose();
  for (auto* c : {a.get(), b.get()}) {
    ASSERT_TRUE(c->ReadUntil("0\r\n\r\n", 10s)) << c->Received();
    ExpectEventHeaders(c->Received());
    const std::string& r = c->Received();
    const std::string body = r.substr(r.find("\r\n\r\n") + 4);
    EXPECT_EQ(body,
              "d\r\ndata: first\n\n\r\n13\r\ndata: second line\n\n\r\n"
              "2e\r\ndata: Rebooting... May take a few minutes...\n\n\r\n0\r\n\r\n");
  }
  EXPECT_TRUE(WaitClients(0));
}

TEST_F(EventStreams, LateClientSeesOnlyLaterLinesAndShutdownEndsIt) {
  upgrader->Broadcast("before anyone listened");
  auto c = Open("/terminal_output");
  ASSERT_TRUE(WaitClients(1));
  upgrader->Broadcast("after");
  ASSERT_TRUE(c->ReadUntil("data: after\n\n", 10s));
  EXPECT_EQ(c->Received().find("before"), std::string::npos);
  EXPECT_FALSE(server.Shutdown());
  EXPECT_TRUE(c->WaitClosed(5s));
  EXPECT_TRUE(WaitClients(0));
}

// An upgrade whose output goes on while a listener registers: a line comes
// before the registration has returned to the stream.
class LineDuringRegistration final : public shared::Upgrader {
 public:
  explicit LineDuringRegistration(std::shared_ptr<upgrade::UpgradeManager> inner) : inner_(std::move(inner)) {}
  EndSignal AddClient(LineQueue lines) override {
    auto end = inner_->AddClient(lines);
    inner_->Broadcast("raced");
    // Holds the registration open so that a drain step woken by the line
    // runs before the stream has its end signal.
    std::this_thread::sleep_for(100ms);
    return end;
  }
  void Broadcast(std::string line) override { inner_->Broadcast(std::move(line)); }
  void BroadcastClose() override { inner_->BroadcastClose(); }
  void RemoveClient(const LineQueue& lines) override { inner_->RemoveClient(lines); }
  helpers::Error StartUpgrade(std::string imagePath, bool keepNoSettings) override {
    return inner_->StartUpgrade(std::move(imagePath), keepNoSettings);
  }
  ClaimPtr TryBegin() override { return inner_->TryBegin(); }
  helpers::Error StartClaimed(ClaimPtr claim, std::string imagePath, bool keepNoSettings) override {
    return inner_->StartClaimed(std::move(claim), std::move(imagePath), keepNoSettings);
  }
  bool Running() const override { return inner_->Running(); }

 private:
  std::shared_ptr<upgrade::UpgradeManager> inner_;
};

TEST_F(EventStreams, ALineDuringTheRegistrationIsWrittenOnceTheStreamIsSetUp) {
  ctx.Upgrader = std::make_shared<LineDuringRegistration>(upgrader);
  auto c = Open("/terminal_output");
  ASSERT_TRUE(c->ReadUntil("data: raced\n\n", 10s)) << c->Received();
  upgrader->Broadcast("next");
  upgrader->BroadcastClose();
  ASSERT_TRUE(c->ReadUntil("0\r\n\r\n", 10s)) << c->Received();
  EXPECT_NE(c->Received().find("data: next\n\n"), std::string::npos) << c->Received();
  EXPECT_TRUE(WaitClients(0));
}

// A stream client on a socket of its own: with a small receive buffer and
// never reading, it plays a client that does not take its data; reading, it
// looks for each text after what it found before.
class RawStreamClient {
 public:
  RawStreamClient(std::uint16_t port, const std::string& request, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
          ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~RawStreamClient() { ::close(fd_); }
  bool Ok() const { return ok_; }
  // Reads until `needle` appears after the last text found.
  bool ReadUntil(std::string_view needle, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto at = got_.find(needle, scanned_); at != std::string::npos) {
        scanned_ = at + needle.size();
        return true;
      }
      scanned_ = got_.size() > needle.size() ? std::max(scanned_, got_.size() - needle.size()) : scanned_;
      pollfd p{fd_, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[64 * 1024];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got_.append(buf, static_cast<std::size_t>(n));
    }
  }
  const std::string& Received() const { return got_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string got_;
  std::size_t scanned_ = 0;
};

// An installer that writes far more than a stream may hold back for a
// client: the client that reads gets every line in order, the one that does
// not read is cut once it lags by more than the bound, and that is logged.
TEST_F(EventStreams, AClientThatDoesNotReadIsCutAtItsBacklogAndAReadingOneGetsEveryLine) {
  testsupport::LogCapture log;
  const std::string request = "GET /terminal_output HTTP/1.1\r\nHost: x\r\n\r\n";
  RawStreamClient reader(server.Port(), request);
  RawStreamClient stalled(server.Port(), request, 4096);
  ASSERT_TRUE(reader.Ok() && stalled.Ok());
  ASSERT_TRUE(WaitClients(2));

  // Batches below the line queue's capacity, each taken before the next.
  constexpr int kLines = 2000, kBatch = 50;
  const std::string filler(2000, 'x');
  static_assert(std::size_t{kLines} * 2000 > 8 * web::kStreamMaxBacklog);
  for (int i = 0; i < kLines; i += kBatch) {
    for (int j = i; j < i + kBatch; ++j) upgrader->Broadcast("line " + std::to_string(j) + " " + filler);
    ASSERT_TRUE(reader.ReadUntil("data: line " + std::to_string(i + kBatch - 1) + " ")) << i;
  }
  EXPECT_TRUE(WaitClients(1));
  EXPECT_TRUE(testsupport::Eventually([&] { return log.Count("WARN http stream client too slow, closed") == 1; }));

  // Every line, once and in order, and then the end.
  upgrader->BroadcastClose();
  ASSERT_TRUE(reader.ReadUntil("0\r\n\r\n"));
  const std::string& body = reader.Received();
  std::size_t at = 0;
  for (int j = 0; j < kLines; ++j) {
    const std::string event = "data: line " + std::to_string(j) + " " + filler + "\n\n";
    const std::size_t next = body.find(event, at);
    ASSERT_NE(next, std::string::npos) << j;
    at = next + event.size();
  }
  EXPECT_TRUE(WaitClients(0));
}

// A client that goes away gives back its stream at once: the terminal
// stream unregisters without waiting for the installer's next line, the
// heartbeat without waiting for its next beat (and says why, as when its
// write fails).
TEST_F(EventStreams, AClientThatLeavesIsLetGoAtOnce) {
  testsupport::LogCapture log;
  auto heartbeat = Open("/heartbeat");
  ASSERT_TRUE(heartbeat->ReadUntil(":heartbeat\n\n", 3s));
  auto terminal = Open("/terminal_output");
  ASSERT_TRUE(WaitClients(1));
  heartbeat->Close();
  terminal->Close();
  EXPECT_TRUE(WaitClients(0));
  // Well before the next beat is due.
  EXPECT_TRUE(testsupport::Eventually([&] { return server.OpenConnections() == 0; }, 3s));
  EXPECT_TRUE(testsupport::Eventually([&] {
    return log.Count("SSE heartbeat connection closed for a client") == 1 &&
           log.Count("SSE connection closed, cleaning up client") == 1;
  }));
  EXPECT_EQ(log.Count("(client disconnected?)"), 1u);
}

// One line of any size goes to a client that has taken everything before
// it, even one larger than what a lagging client may be behind.
TEST_F(EventStreams, ALineLargerThanTheBacklogBoundReachesAReadingClientWhole) {
  RawStreamClient reader(server.Port(), "GET /terminal_output HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(reader.Ok());
  ASSERT_TRUE(WaitClients(1));
  const std::string line(4 * web::kStreamMaxBacklog, 'y');
  upgrader->Broadcast(line);
  ASSERT_TRUE(reader.ReadUntil("data: " + line + "\n\n"));
  upgrader->BroadcastClose();
  ASSERT_TRUE(reader.ReadUntil("0\r\n\r\n"));
}

// HTTP/1.0 has no chunked encoding: the events go as they are and the
// connection's close ends the stream.
TEST_F(EventStreams, OverHttp10TheEventsGoUnframedAndTheCloseEndsTheStream) {
  auto c = std::make_unique<testsupport::HttpConn>(server.Port());
  ASSERT_TRUE(c->Send("GET /terminal_output HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(WaitClients(1));
  upgrader->Broadcast("one");
  upgrader->Broadcast(upgrade::UpgradeManager::kRebooting);
  upgrader->BroadcastClose();
  ASSERT_TRUE(c->WaitClosed(10s)) << c->Received();
  const std::string& r = c->Received();
  const std::size_t split = r.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << r;
  const std::string head = r.substr(0, split + 2);
  EXPECT_TRUE(head.starts_with("HTTP/1.0 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_EQ(head.find("keep-alive"), std::string::npos) << head;
  EXPECT_EQ(r.substr(split + 4), "data: one\n\ndata: Rebooting... May take a few minutes...\n\n");
  EXPECT_TRUE(WaitClients(0));
}

}  // namespace
