// The real program ("-sim", each in a network namespace of its own) as
// ordinary clients use it: a caller that ends its sending side once its
// request is out still gets its late answer; streams that clients close give
// back what they held at once; and the many connections of the users behind
// one address (a proxy, a tunnel, a lab's NAT) are served while the server
// has room.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/Eventually.hpp"
#include "support/HttpTestClient.hpp"
#include "support/IsolatedNetwork.hpp"
#include "support/ServerProcess.hpp"
#include "support/TempDir.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::HttpConn;
using testsupport::ServerProcess;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kPort = 8080;
const std::string kHost = "127.0.0.1";

std::vector<std::string> ServerArgs(const testsupport::TempDir& dir) {
  return {"-sim", "-cfgdir", dir / "config", "-logdir", dir / "logs", "-tmpdir", dir / "tmp"};
}

::testing::AssertionResult Listening(ServerProcess& server) {
  if (!server.WaitOutput("Setting up WS Streams...", 60s) || !testsupport::WaitForListener(kPort, 60s)) {
    return ::testing::AssertionFailure() << "not started\n" << server.Output();
  }
  return ::testing::AssertionSuccess();
}

std::size_t OpenDescriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

std::string Get(std::string_view path) {
  return std::string("GET ") + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

std::string WebSocketRequest(std::string_view path) {
  return std::string("GET ") + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A connection from `kHost` whose request was answered with `expect`
// (the start of the answer) and that stays open.
std::unique_ptr<HttpConn> Opened(const std::string& request, std::string_view expect) {
  auto c = std::make_unique<HttpConn>(kPort, kHost);
  if (!c->Send(request) || !c->ReadUntil(expect, 10s)) return nullptr;
  return c;
}

// A page from `from`: its status, 0 when none came.
unsigned PageStatus(const std::string& from) {
  HttpConn c(kPort, from);
  if (!c.Send(Get("/"))) return 0;
  auto r = c.Read();
  return r ? r->status : 0;
}

TEST(WebFairness, AHalfClosedCallerGetsItsDelayedRebootAnswer) {
  QUILLON_RUN_ISOLATED([] {
    testsupport::TempDir dir;
    ServerProcess server(QUILLON_BINARY, ServerArgs(dir));
    ASSERT_TRUE(Listening(server));

    const std::string body = R"({"jsonrpc":"2.0","id":"x","method":"reboot","params":{"delay":2}})";
    HttpConn conn(kPort, kHost);
    ASSERT_TRUE(
        conn.Send("POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body));
    const auto sent = Clock::now();
    ASSERT_EQ(::shutdown(conn.Fd(), SHUT_WR), 0);  // as `printf ... | nc` does
    auto reply = conn.Read(false, 20s);
    ASSERT_TRUE(reply) << server.Output();
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->body, R"({"jsonrpc":"2.0","id":"x"})");
    EXPECT_GE(Clock::now() - sent, 1900ms);
    // The restart happens as well.
    EXPECT_TRUE(server.WaitOutput("Restarting...", 30s)) << server.Output();
    EXPECT_TRUE(
        Eventually([&] { return ServerProcess::Count(server.Output(), "Setting up WS Streams...") >= 2; }, 60s));
    EXPECT_EQ(waitpid(server.Pid(), nullptr, WNOHANG), 0);
  });
}

TEST(WebFairness, ClosedStreamsGiveBackWhatTheyHeldAtOnce) {
  QUILLON_RUN_ISOLATED([] {
    testsupport::TempDir dir;
    ServerProcess server(QUILLON_BINARY, ServerArgs(dir));
    ASSERT_TRUE(Listening(server));
    const std::size_t atRest = OpenDescriptors(server.Pid());

    // One after another from one address, each closed once it is open.
    for (int i = 0; i < 300; ++i) {
      auto c = Opened(Get("/terminal_output"), "\r\n\r\n");
      ASSERT_TRUE(c) << "terminal stream " << i;
    }
    for (int i = 0; i < 300; ++i) {
      auto c = Opened(Get("/heartbeat"), ":heartbeat\n\n");
      ASSERT_TRUE(c) << "heartbeat " << i;
    }
    // Their descriptors are given back without waiting for an installer's
    // line or the next heartbeat.
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors(server.Pid()) <= atRest + 16; }, 3s))
        << OpenDescriptors(server.Pid()) << " descriptors open, " << atRest << " at rest";

    std::vector<std::unique_ptr<HttpConn>> sockets;
    for (int i = 0; i < 250; ++i) {
      sockets.push_back(Opened(WebSocketRequest(i % 2 == 0 ? "/updates" : "/counts"), "HTTP/1.1 101"));
      ASSERT_TRUE(sockets.back()) << "WebSocket " << i;
    }
    EXPECT_EQ(PageStatus(kHost), 200u);
  });
}

// A browser tab holds two WebSockets and a heartbeat.
TEST(WebFairness, TwoHundredTabsBehindOneAddressAreServedOnAnIdleServer) {
  QUILLON_RUN_ISOLATED([] {
    testsupport::TempDir dir;
    ServerProcess server(QUILLON_BINARY, ServerArgs(dir));
    ASSERT_TRUE(Listening(server));
    std::vector<std::unique_ptr<HttpConn>> held;
    for (int tab = 0; tab < 200; ++tab) {
      held.push_back(Opened(WebSocketRequest("/counts"), "HTTP/1.1 101"));
      ASSERT_TRUE(held.back()) << "tab " << tab << " /counts";
      held.push_back(Opened(WebSocketRequest("/updates"), "HTTP/1.1 101"));
      ASSERT_TRUE(held.back()) << "tab " << tab << " /updates";
      held.push_back(Opened(Get("/heartbeat"), ":heartbeat\n\n"));
      ASSERT_TRUE(held.back()) << "tab " << tab << " /heartbeat";
    }
    EXPECT_EQ(PageStatus(kHost), 200u);
    EXPECT_EQ(PageStatus("127.0.0.2"), 200u);
  });
}

}  // namespace
