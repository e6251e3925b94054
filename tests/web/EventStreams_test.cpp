// The event streams over a real HTTP server on loopback.

#include "web/EventStreams.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/AppContext.hpp"
#include "support/HttpTestClient.hpp"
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

}  // namespace
