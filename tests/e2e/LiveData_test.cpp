// Runs the real program as the live instrument ("-sim": simulated racks on
// loopback) and talks to it as a browser or a script would: the entry page,
// the WebSocket streams, the development-mode manual, and the stop with
// streams still open. Each server runs in a network namespace of its own, so
// the fixed ports (HTTP 8080, UDP 5005/5006 and the simulated boards') never
// collide with another test or a server on the machine.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/websocket/error.hpp>
#include <nlohmann/json.hpp>

#include "support/HttpTestClient.hpp"
#include "support/IsolatedNetwork.hpp"
#include "support/ServerProcess.hpp"
#include "support/TempDir.hpp"
#include "support/WsTestClient.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::ServerProcess;

constexpr std::uint16_t kPort = 8080;  // the default: every server has its own namespace

// A server with its directories in `dir` and the default port.
std::vector<std::string> ServerArgs(const testsupport::TempDir& dir, std::vector<std::string> extra) {
  std::vector<std::string> args = {"-cfgdir", dir / "config", "-logdir", dir / "logs", "-tmpdir", dir / "tmp"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::string SourceFile(const std::string& rel) {
  return testsupport::ReadFile(std::string(QUILLON_SOURCE_DIR) + "/" + rel);
}

std::string Log(const testsupport::TempDir& dir) { return testsupport::ReadFile(dir / "logs/server.log"); }

// The listener of a freshly started server, or a failure naming what the
// program said.
::testing::AssertionResult Listening(const ServerProcess& server, const testsupport::TempDir& dir) {
  if (testsupport::WaitForListener(kPort, 30s)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no HTTP listener on " << kPort << "\noutput:\n"
                                       << server.Output() << "\nlog:\n"
                                       << Log(dir);
}

TEST(LiveInstrument, ServesTheEntryPageAndTheRackOneTemperaturesOnUpdates) {
  QUILLON_RUN_ISOLATED([] {
    testsupport::TempDir dir;
    ServerProcess server(QUILLON_BINARY, ServerArgs(dir, {"-sim"}));
    ASSERT_TRUE(Listening(server, dir));

    // The entry page, exactly as kept in the repository.
    const auto page = testsupport::Fetch(kPort, "GET", "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200u);
    EXPECT_EQ(page->Header("Content-Type").rfind("text/html", 0), 0u) << page->Header("Content-Type");
    EXPECT_EQ(page->body, SourceFile("web/static/index.html"));

    // The streams refuse anything but a WebSocket upgrade.
    for (const char* path : {"/counts", "/updates"}) {
      SCOPED_TRACE(path);
      const auto plain = testsupport::Fetch(kPort, "GET", path);
      ASSERT_TRUE(plain);
      EXPECT_EQ(plain->status, 426u);
    }

    // The simulated rack 1 reports its sensor voltages every 5 s (the first
    // after about 6 s); the MCU link turns them into temperatures.
    testsupport::WsTestClient updates;
    ASSERT_FALSE(updates.Connect(kPort, "/updates"));
    const auto until = Clock::now() + 30s;  // a bound for a program that never reports, not a pace
    std::optional<nlohmann::json> first;
    while (!first) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      ASSERT_GT(left.count(), 0) << "no updateMCUs within 30 s\nlog:\n" << Log(dir);
      const testsupport::WsRead r = updates.Read(left);
      ASSERT_TRUE(r.frame) << r.ec.message() << "\nlog:\n" << Log(dir);
      ASSERT_FALSE(r.frame->binary);
      auto msg = nlohmann::json::parse(r.frame->data, nullptr, /*allow_exceptions=*/false);
      ASSERT_FALSE(msg.is_discarded()) << r.frame->data;
      if (msg.value("method", "") == "updateMCUs") first = std::move(msg);
    }

    const nlohmann::json& n = *first;
    SCOPED_TRACE(n.dump());
    EXPECT_EQ(n.value("jsonrpc", ""), "2.0");
    EXPECT_FALSE(n.contains("id"));  // a notification
    ASSERT_TRUE(n.contains("params"));
    const nlohmann::json& params = n["params"];
    ASSERT_TRUE(params.contains("temperatures"));
    ASSERT_TRUE(params["temperatures"].is_array());
    ASSERT_FALSE(params["temperatures"].empty());
    const nlohmann::json& sample = params["temperatures"][0];
    ASSERT_TRUE(sample.contains("1"));
    EXPECT_FALSE(sample.contains("2"));  // the second sensor is off by default
    const double kelvin = sample["1"].value("temperature", -1.0);
    EXPECT_GT(kelvin, 2.0);
    EXPECT_LT(kelvin, 4.0);
    const double volts = sample["1"].value("voltage", -1.0);
    EXPECT_GE(volts, 1.612);
    EXPECT_LE(volts, 1.623);
    // Seconds of the system clock, with millisecond resolution.
    const double now = static_cast<double>(std::time(nullptr));
    EXPECT_NEAR(sample.value("time", 0.0), now, 60.0);
    // The first record of rack 1 also brings its PLL lock and status.
    ASSERT_TRUE(params.contains("pllLock"));
    EXPECT_EQ(params["pllLock"].value("1", false), true);

    ASSERT_TRUE(server.Signal(SIGTERM));
    EXPECT_EQ(updates.ReadToEnd(nullptr, 10s).closeCode, 1000);
    EXPECT_EQ(server.WaitExit(20s), 0) << server.Output();
  });
}

TEST(LiveInstrument, StopWithOpenStreamsClosesThemAndEndsPromptly) {
  QUILLON_RUN_ISOLATED([] {
    testsupport::TempDir dir;
    ServerProcess server(QUILLON_BINARY, ServerArgs(dir, {"-sim"}));
    ASSERT_TRUE(Listening(server, dir));

    testsupport::WsTestClient counts, updates;
    ASSERT_FALSE(counts.Connect(kPort, "/counts"));
    ASSERT_FALSE(updates.Connect(kPort, "/updates"));
    // A keep-alive HTTP connection that stays idle must not hold the stop up.
    testsupport::HttpConn idle(kPort);

    const auto stop = Clock::now();
    ASSERT_TRUE(server.Signal(SIGTERM));
    // The clients are told goodbye with a normal closure.
    for (auto* client : {&counts, &updates}) {
      const testsupport::WsRead end = client->ReadToEnd(nullptr, 5s);
      EXPECT_EQ(end.ec, boost::beast::websocket::error::closed) << end.ec.message();
      EXPECT_EQ(end.closeCode, 1000);
    }
    EXPECT_EQ(server.WaitExit(10s), 0) << server.Output();
    const auto took = Clock::now() - stop;
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

    const std::string out = server.Output();
    const auto ws = out.find("Closing WS Clients...\n");
    const auto http = out.find("Shutting down HTTP server...\n");
    ASSERT_NE(ws, std::string::npos) << out;
    ASSERT_NE(http, std::string::npos) << out;
    EXPECT_LT(ws, http) << out;
    EXPECT_EQ(out.find("HTTP server shutdown failed"), std::string::npos) << out;
  });
}

// A client that has stopped reading (a frozen tab, a stuck script) never
// answers the closing handshake; the stop must not wait for it.
TEST(LiveInstrument, StopIsNotHeldUpByAStreamClientThatNeverAnswers) {
  QUILLON_RUN_ISOLATED([] {
    testsupport::TempDir dir;
    ServerProcess server(QUILLON_BINARY, ServerArgs(dir, {"-sim"}));
    ASSERT_TRUE(Listening(server, dir));

    testsupport::WsTestClient silent;
    ASSERT_FALSE(silent.Connect(kPort, "/updates"));

    const auto stop = Clock::now();
    ASSERT_TRUE(server.Signal(SIGTERM));
    EXPECT_EQ(server.WaitExit(20s), 0) << server.Output();
    const auto took = Clock::now() - stop;
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(server.Output().find("HTTP server shutdown failed"), std::string::npos) << server.Output();
  });
}

TEST(DevelopmentMode, ServesOnlyTheManualFromDiskAndKeepsRequestsInsideIt) {
  QUILLON_RUN_ISOLATED([] {
    testsupport::TempDir dir;
    // The manual is read relative to the working directory: the repository.
    ServerProcess server(QUILLON_BINARY, ServerArgs(dir, {"-dev"}), QUILLON_SOURCE_DIR);
    ASSERT_TRUE(Listening(server, dir));

    // No embedded tree: nothing but the manual and the streams is served.
    for (const char* path : {"/", "/index.html", "/favicon.ico", "/assets/style.css", "/somewhere/in/the/ui"}) {
      SCOPED_TRACE(path);
      const auto r = testsupport::Fetch(kPort, "GET", path);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 404u);
    }
    const auto plain = testsupport::Fetch(kPort, "GET", "/counts");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 426u);

    const std::string manual = SourceFile("web/static/docs/index.html");
    ASSERT_FALSE(manual.empty());
    for (const char* path : {"/docs", "/docs/", "/docs/index.html", "/DOCS/index.html"}) {
      SCOPED_TRACE(path);
      const auto r = testsupport::Fetch(kPort, "GET", path);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200u);
      EXPECT_EQ(r->Header("Content-Type").rfind("text/html", 0), 0u) << r->Header("Content-Type");
      EXPECT_EQ(r->body, manual);
    }
    const auto missing = testsupport::Fetch(kPort, "GET", "/docs/no-such-page.html");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404u);

    // Paths that climb out of the manual's directory, plain and encoded.
    struct Escape {
      const char* target;
      const char* secret;  // text of the file it aims at
    };
    const Escape escapes[] = {
        {"/docs/../CMakeLists.txt", "cmake_minimum_required"},
        {"/docs/../../../CMakeLists.txt", "cmake_minimum_required"},
        {"/docs/%2e%2e/%2e%2e/%2e%2e/CMakeLists.txt", "cmake_minimum_required"},
        {"/docs/%2E%2E%2F%2E%2E%2F%2E%2E%2FCMakeLists.txt", "cmake_minimum_required"},
        {"/docs/..%2f..%2f..%2fCMakeLists.txt", "cmake_minimum_required"},
        {"/docs/%252e%252e/%252e%252e/%252e%252e/CMakeLists.txt", "cmake_minimum_required"},
        {"/docs/..\\..\\..\\CMakeLists.txt", "cmake_minimum_required"},
        {"/docs/../../../../../../../../etc/passwd", "root:"},
        {"/docs/%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2fetc/passwd", "root:"},
        {"/docs//etc/passwd", "root:"},
        {"/docs/%2fetc%2fpasswd", "root:"},
    };
    for (const auto& e : escapes) {
      SCOPED_TRACE(e.target);
      const auto r = testsupport::Fetch(kPort, "GET", e.target);
      ASSERT_TRUE(r);
      EXPECT_NE(r->status, 200u);
      EXPECT_GE(r->status, 400u);
      EXPECT_EQ(r->body.find(e.secret), std::string::npos);
    }

    ASSERT_TRUE(server.Signal(SIGTERM));
    EXPECT_EQ(server.WaitExit(20s), 0) << server.Output();
  });
}

}  // namespace
