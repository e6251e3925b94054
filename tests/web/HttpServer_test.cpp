#include "web/HttpServer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "helpers/Log.hpp"
#include "support/Eventually.hpp"
#include "support/HttpTestClient.hpp"
#include "support/LogCapture.hpp"
#include "support/TempDir.hpp"
#include "web/RequestLimits.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::Fetch;
using testsupport::HttpConn;
using web::Context;
using web::http::verb;

// A one-way flag that threads can wait for, with a deadline.
class Flag {
 public:
  void Set() {
    std::lock_guard lk(mu_);
    set_ = true;
    cv_.notify_all();  // under the lock: a woken waiter may destroy the flag
  }
  bool Wait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return set_; });
  }
  bool IsSet() {
    std::lock_guard lk(mu_);
    return set_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

std::string Request(std::string_view method, std::string_view target, std::string_view headers = {},
                    std::string_view body = {}) {
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n").append(headers);
  if (!body.empty() || method == "POST") req.append("Content-Length: " + std::to_string(body.size()) + "\r\n");
  req.append("\r\n").append(body);
  return req;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(web::ServerConfig cfg = {}) {
    server_ = std::make_unique<web::Server>(cfg);
    Routes(*server_);
    ASSERT_FALSE(server_->StartOnFreePort("127.0.0.1")) << "start";
    port_ = server_->Port();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    release_.Set();
    if (server_) (void)server_->Shutdown(5s);
  }

  // The routes of a test; the default set serves the routing table test.
  std::function<void(web::Server&)> Routes = [](web::Server&) {};

  std::unique_ptr<web::Server> server_;
  std::uint16_t port_ = 0;
  Flag release_;  // lets blocked handlers go
};

// ---------------------------------------------------------------------------
// Routing

struct RouteCase {
  std::string method;
  std::string target;
  std::string headers;
  unsigned status;
  std::string body;        // expected body ("" with HEAD)
  std::string allow = {};  // expected "Allow" header of a 405
};

TEST_F(HttpServerTest, RoutesMatchCaseInsensitivelyWithParamsMiddlewareAnd404Vs405) {
  Routes = [](web::Server& s) {
    s.Use("/mw", [](Context& c) -> helpers::Error {
      if (!c.Header("X-Block").empty()) {
        c.RespondText(403, "blocked");
        return {};
      }
      c.SetHeader("X-Mw", "passed");
      return c.Next();
    });
    s.Post("/api", [](Context& c) -> helpers::Error {
      c.RespondText(200, "api");
      return {};
    });
    s.Get("/download/:fileType", [](Context& c) -> helpers::Error {
      c.RespondText(200, "download " + c.Param("fileType") + " q=" + c.QueryValue("filetype"));
      return {};
    });
    s.Get("/docs/*", [](Context& c) -> helpers::Error {
      c.RespondText(200, "docs[" + c.Param("*") + "]");
      return {};
    });
    s.Get("/mw/inner", [](Context& c) -> helpers::Error {
      c.RespondText(200, "inner");
      return {};
    });
    s.Get("/", [](Context& c) -> helpers::Error {
      c.RespondText(200, "root");
      return {};
    });
  };
  Start();

  const RouteCase cases[] = {
      {"GET", "/download/log", "", 200, "download log q="},
      {"GET", "/DOWNLOAD/Log/", "", 200, "download Log q="},
      {"GET", "/download/iv?filetype=hdf5&x=1", "", 200, "download iv q=hdf5"},
      {"GET", "/download/a%20b?filetype=a+b%21", "", 200, "download a b q=a b!"},
      {"GET", "/download/", "", 404, "not found"},
      {"GET", "/download/x/y", "", 404, "not found"},
      {"POST", "/api", "", 200, "api"},
      {"POST", "/API/", "", 200, "api"},
      {"POST", "/api//", "", 404, "not found"},
      {"GET", "/api", "", 405, "method not allowed", "POST"},
      {"DELETE", "/download/log", "", 405, "method not allowed", "GET, HEAD"},
      {"GET", "/docs", "", 200, "docs[]"},
      {"GET", "/Docs/", "", 200, "docs[]"},
      {"GET", "/docs/a/b.html", "", 200, "docs[a/b.html]"},
      {"GET", "/docs/%2e%2e/x", "", 200, "docs[../x]"},
      {"GET", "/mw/inner", "", 200, "inner"},
      {"GET", "/MW/inner", "X-Block: 1\r\n", 403, "blocked"},
      {"GET", "/mwx", "", 404, "not found"},  // passed on, nothing further serves it
      {"GET", "/nothing", "", 404, "not found"},
      {"GET", "/?x=1", "", 200, "root"},
      {"HEAD", "/download/log", "", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto reply = Fetch(port_, c.method, c.target, {}, c.headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    if (c.status >= 400) {
      EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(reply->Header("Allow"), c.allow);
    if (c.target.starts_with("/mw") && c.status == 200) {
      EXPECT_EQ(reply->Header("X-Mw"), "passed");
    }
  }
  // HEAD sends the length of the GET body, not the body.
  auto head = Fetch(port_, "HEAD", "/download/log");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(std::string("download log q=").size()));
}

// ---------------------------------------------------------------------------
// Request limits

TEST_F(HttpServerTest, BodyLimitsFollowTheRequestPath) {
  std::atomic<int> handled{0};
  Routes = [&handled](web::Server& s) {
    s.SetLimitsHook(web::RequestLimits);
    // Counts the body piece by piece: under "/upload/" it is streamed.
    auto echoSize = [&handled](Context& c) -> helpers::Error {
      ++handled;
      auto size = std::make_shared<std::size_t>(0);
      c.ReadBody([size](Context& ctx, helpers::Result<std::string_view> piece) {
        if (!piece) return;
        if (!piece->empty()) {
          *size += piece->size();
          return;
        }
        ctx.RespondText(200, std::to_string(*size));
      });
      return {};
    };
    s.Post("/api", echoSize);
    s.Post("/upload/:fileType", echoSize);
  };
  Start();

  struct BodyCase {
    std::string target;
    std::size_t size;
    unsigned status;
  };
  const std::size_t api = 4 * 1024 * 1024;
  const std::size_t small = 64 * 1024;
  const BodyCase cases[] = {
      {"/api", api, 200},       {"/api?x=1", small + 1, 200}, {"/API", small, 200},
      {"/API", small + 1, 413}, {"/api/", small + 1, 413},    {"/upload/x", api + 1, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.size));
    auto reply = Fetch(port_, "POST", c.target, std::string(c.size, 'x'));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply->body, std::to_string(c.size));
    }
  }

  // A body over the limit is refused as soon as the header announces it,
  // before any handler runs and before the body is sent.
  const int before = handled;
  for (const std::string target : {"/api", "/upload/x"}) {
    SCOPED_TRACE(target);
    HttpConn conn(port_);
    const std::uint64_t over = target == "/api" ? api + 1 : 50ull * 1024 * 1024 + 1;
    ASSERT_TRUE(
        conn.Send("POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(over) + "\r\n\r\n"));
    auto reply = conn.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413u);
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed());
  }
  // A chunked body is counted as it arrives.
  {
    HttpConn conn(port_);
    const std::string chunk(small, 'y');
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    ASSERT_TRUE(conn.Send("POST /API HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) +
                          chunk + "\r\n1\r\nz\r\n0\r\n\r\n"));
    auto reply = conn.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413u);
  }
  EXPECT_EQ(handled, before);

  // "Expect: 100-continue" gets the interim answer once the body is admitted.
  {
    HttpConn conn(port_);
    ASSERT_TRUE(conn.Send("POST /api HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
    auto interim = conn.Read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100u);
    ASSERT_TRUE(conn.Send("abc"));
    auto reply = conn.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->body, "3");
  }
}

TEST_F(HttpServerTest, MalformedSlowAndOversizedRequestsAreRefused) {
  Routes = [](web::Server& s) {
    s.Get("/", [](Context& c) -> helpers::Error {
      c.RespondText(200, "ok");
      return {};
    });
  };
  web::ServerConfig cfg;
  cfg.readTimeout = 200ms;
  cfg.headerLimit = 1024;
  Start(cfg);

  struct RawCase {
    std::string name;
    std::string bytes;
    unsigned status;
  };
  const RawCase cases[] = {
      {"bad header line", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"header too large", "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", 431},
      {"header never finished", "GET / HTTP/1.1\r\nHost: x\r\n", 408},
      {"body never finished", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", 408},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConn conn(port_);
    ASSERT_TRUE(conn.Send(c.bytes));
    auto reply = conn.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_TRUE(conn.WaitClosed());
  }
  // The server serves on.
  auto reply = Fetch(port_, "GET", "/");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
}

TEST_F(HttpServerTest, RequestsThatCannotBeDelimitedOrLackOneHostAreRefused400) {
  std::atomic<int> handled{0};
  Routes = [&handled](web::Server& s) {
    s.Post("/", [&handled](Context& c) -> helpers::Error {
      ++handled;
      c.RespondText(200, "body=" + c.Body());
      return {};
    });
    s.Get("/", [&handled](Context& c) -> helpers::Error {
      ++handled;
      c.RespondText(200, "ok");
      return {};
    });
  };
  Start();

  struct StrictCase {
    std::string name;
    std::string bytes;
  };
  const StrictCase cases[] = {
      {"last coding not chunked, no length",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"chunked then gzip, no length",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"malformed chunk size",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"},
      {"no Host", "GET / HTTP/1.1\r\n\r\n"},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConn conn(port_);
    ASSERT_TRUE(conn.Send(c.bytes));
    auto reply = conn.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400u);
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed());
  }
  EXPECT_EQ(handled, 0);

  // What stays acceptable: a chunked body, HTTP/1.0 without Host.
  HttpConn chunked(port_);
  ASSERT_TRUE(chunked.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
  auto body = chunked.Read();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->body, "body=abc");
  HttpConn old(port_);
  ASSERT_TRUE(old.Send("GET / HTTP/1.0\r\n\r\n"));
  auto reply = old.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
}

// ---------------------------------------------------------------------------
// Failures and blocking handlers

TEST_F(HttpServerTest, HandlerFailuresAreAnswered500AndTheServerServesOn) {
  Routes = [](web::Server& s) {
    s.Get("/throw", [](Context& c) -> helpers::Error {
      c.RespondText(200, "half done");
      throw std::runtime_error("boom");
    });
    s.Get("/throw-other", [](Context&) -> helpers::Error { throw 42; });
    s.Get("/throw-after-blocking", [](Context& c) -> helpers::Error {
      c.Blocking([](Context& ctx) { ctx.RespondText(200, "never"); });
      throw std::runtime_error("after the slow lane was asked");
    });
    s.Get("/error", [](Context&) -> helpers::Error { return helpers::Error("open file", helpers::Error("gone")); });
    s.Get("/answered-error", [](Context& c) -> helpers::Error {
      c.RespondText(400, "my own answer");
      return helpers::Error("ignored");
    });
    s.Get("/silent", [](Context&) -> helpers::Error { return {}; });
    s.Get("/ok", [](Context& c) -> helpers::Error {
      c.RespondText(200, "ok");
      return {};
    });
    s.Get("/last", [](Context& c) -> helpers::Error {
      c.SetHeader("Connection", "close");
      c.RespondText(200, "last");
      return {};
    });
  };
  Start();

  struct FailCase {
    std::string target;
    unsigned status;
    std::string body;
  };
  const FailCase cases[] = {
      {"/throw", 500, "internal server error"},
      {"/throw-other", 500, "internal server error"},
      {"/throw-after-blocking", 500, "internal server error"},
      {"/error", 500, "open file: gone"},
      {"/answered-error", 400, "my own answer"},
      {"/silent", 200, ""},
      {"/ok", 200, "ok"},
  };
  // All on one kept-alive connection: a failure does not end it.
  HttpConn conn(port_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_TRUE(conn.Send(Request("GET", c.target)));
    auto reply = conn.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    if (c.status == 500) {
      EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // A handler's own "Connection: close" ends the connection after its reply.
  ASSERT_TRUE(conn.Send(Request("GET", "/last")));
  auto last = conn.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "last");
  EXPECT_TRUE(conn.WaitClosed());
}

TEST_F(HttpServerTest, BlockingHandlerDoesNotHoldUpOtherRequests) {
  Flag entered;
  Routes = [this, &entered](web::Server& s) {
    s.Get("/block", [this, &entered](Context& c) -> helpers::Error {
      entered.Set();
      release_.Wait(30s);
      c.RespondText(200, "released");
      return {};
    });
    s.Get("/fast", [](Context& c) -> helpers::Error {
      c.RespondText(200, "fast");
      return {};
    });
  };
  Start();

  HttpConn blocked(port_);
  ASSERT_TRUE(blocked.Send(Request("GET", "/block")));
  ASSERT_TRUE(entered.Wait());
  for (int i = 0; i < 3; ++i) {
    auto reply = Fetch(port_, "GET", "/fast");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "fast");
  }
  EXPECT_FALSE(release_.IsSet());
  release_.Set();
  auto reply = blocked.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "released");
}

// Handlers that sleep (a restart that waits, a slow device) hold a worker
// each; the workers grow on demand, and other requests are still answered.
TEST_F(HttpServerTest, ManySleepingHandlersDoNotDelayOtherRequests) {
  constexpr int kSleepers = 12;  // more than the workers kept at rest
  std::atomic<int> sleeping{0};
  Flag allAsleep;
  Routes = [&](web::Server& s) {
    s.Get("/sleep", [&](Context& c) -> helpers::Error {
      if (++sleeping == kSleepers) allAsleep.Set();
      release_.Wait(30s);
      c.RespondText(200, "woke");
      return {};
    });
    s.Get("/fast", [](Context& c) -> helpers::Error {
      c.RespondText(200, "fast");
      return {};
    });
  };
  Start();
  std::vector<std::unique_ptr<HttpConn>> sleepers;
  for (int i = 0; i < kSleepers; ++i) {
    sleepers.push_back(std::make_unique<HttpConn>(port_));
    ASSERT_TRUE(sleepers.back()->Send(Request("GET", "/sleep")));
  }
  ASSERT_TRUE(allAsleep.Wait());
  HttpConn kept(port_);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(kept.Send(Request("GET", "/fast")));
    auto reply = kept.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "fast");
  }
  EXPECT_FALSE(release_.IsSet());
  release_.Set();
  for (auto& c : sleepers) {
    auto reply = c->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "woke");
  }
}

// ---------------------------------------------------------------------------
// Waiting without a worker

// Holds the promises of deferred handlers for a test to keep or let go.
class Promises {
 public:
  void Add(std::shared_ptr<web::Responder> p) {
    std::lock_guard lk(mu_);
    held_.push_back(std::move(p));
  }
  std::size_t Count() {
    std::lock_guard lk(mu_);
    return held_.size();
  }
  std::vector<std::shared_ptr<web::Responder>> Take() {
    std::lock_guard lk(mu_);
    return std::move(held_);
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<web::Responder>> held_;
};

// A small pool: more waiting requests than workers.
web::ServerConfig SmallPool() {
  web::ServerConfig cfg;
  cfg.coreWorkers = 1;
  cfg.maxWorkers = 2;
  cfg.slowWorkers = 1;
  cfg.workerGrowAfter = 10ms;
  return cfg;
}

void FastRoute(web::Server& s) {
  s.Get("/fast", [](Context& c) -> helpers::Error {
    c.RespondText(200, "fast");
    return {};
  });
}

// "/later" keeps its promise for the test to answer.
void LaterRoute(web::Server& s, Promises& promises) {
  s.Get("/later", [&promises](Context& c) -> helpers::Error {
    promises.Add(c.Defer());
    return {};
  });
}

TEST_F(HttpServerTest, DeferredAnswersHoldNoWorkerAndArriveWithTheirBytes) {
  Promises promises;
  Routes = [&](web::Server& s) {
    FastRoute(s);
    LaterRoute(s, promises);
    // Answered before the handler returns.
    s.Get("/early", [](Context& c) -> helpers::Error {
      c.Defer()->Answer([](Context& ctx) { ctx.RespondText(201, "early"); });
      return {};
    });
    // Let go unanswered: what the context holds goes out.
    s.Get("/dropped", [](Context& c) -> helpers::Error {
      c.RespondText(202, "set before");
      (void)c.Defer();
      return {};
    });
  };
  Start(SmallPool());

  constexpr int kWaiting = 5;  // more than the workers
  std::vector<std::unique_ptr<HttpConn>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<HttpConn>(port_));
    ASSERT_TRUE(waiting.back()->Send(Request("GET", "/later")));
  }
  ASSERT_TRUE(Eventually([&] { return promises.Count() == kWaiting; }));
  // One connection also sends its next request behind the waiting one.
  ASSERT_TRUE(waiting[0]->Send(Request("GET", "/fast")));
  for (const char* path : {"/fast", "/early", "/dropped"}) {
    auto reply = Fetch(port_, "GET", path);
    ASSERT_TRUE(reply) << path;
    const std::string want = std::string(path) == "/fast"    ? "fast"
                             : std::string(path) == "/early" ? "early"
                                                             : "set before";
    EXPECT_EQ(reply->body, want) << path;
  }

  auto held = promises.Take();
  for (int i = kWaiting - 1; i >= 0; --i) {
    held[static_cast<std::size_t>(i)]->Answer([i](Context& c) {
      c.SetHeader("X-Later", std::to_string(i));
      c.Respond(200, "application/json", R"({"n":)" + std::to_string(i) + "}");
    });
  }
  for (int i = 0; i < kWaiting; ++i) {
    auto reply = waiting[static_cast<std::size_t>(i)]->Read();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->body, R"({"n":)" + std::to_string(i) + "}");
    EXPECT_EQ(reply->Header("X-Later"), std::to_string(i));
    EXPECT_EQ(reply->Header("Content-Type"), "application/json");
  }
  // The pipelined request, then the connection serves on.
  auto next = waiting[0]->Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "fast");
  ASSERT_TRUE(waiting[0]->Send(Request("GET", "/fast")));
  next = waiting[0]->Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "fast");
}

TEST_F(HttpServerTest, AClientThatHangsUpWhileItsAnswerWaitsIsLetGo) {
  Promises promises;
  Routes = [&](web::Server& s) {
    LaterRoute(s, promises);
  };
  Start(SmallPool());
  {
    HttpConn gone(port_);
    ASSERT_TRUE(gone.Send(Request("GET", "/later")));
    ASSERT_TRUE(Eventually([&] { return promises.Count() == 1; }));
    EXPECT_EQ(server_->OpenConnections(), 1u);
    // It goes with a reset: an end of stream alone would only end its
    // requests (AHalfClosedCallerStillGetsItsLaterAnswer).
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(gone.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  }
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; }));
  // The promise kept later runs nothing and sends nothing.
  bool ran = false;
  promises.Take()[0]->Answer([&ran](Context&) { ran = true; });
  EXPECT_FALSE(ran);
}

TEST_F(HttpServerTest, ABodyTakenAsItArrivesHoldsNoWorkerBetweenPieces) {
  constexpr int kTricklers = 5;  // more than the workers
  std::atomic<int> started{0};
  Routes = [&](web::Server& s) {
    FastRoute(s);
    s.SetLimitsHook(web::RequestLimits);
    s.Post("/upload/:x", [&](Context& c) -> helpers::Error {
      auto size = std::make_shared<std::size_t>(0);
      c.ReadBody([&started, size](Context& ctx, helpers::Result<std::string_view> piece) {
        if (!piece) return;
        if (*size == 0 && !piece->empty()) ++started;
        if (!piece->empty()) {
          *size += piece->size();
          return;
        }
        ctx.RespondText(200, "got " + std::to_string(*size));
      });
      return {};
    });
  };
  Start(SmallPool());
  std::vector<std::unique_ptr<HttpConn>> tricklers;
  for (int i = 0; i < kTricklers; ++i) {
    tricklers.push_back(std::make_unique<HttpConn>(port_));
    ASSERT_TRUE(tricklers.back()->Send("POST /upload/x HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\na"));
  }
  ASSERT_TRUE(Eventually([&] { return started == kTricklers; }));
  for (int i = 0; i < 3; ++i) {
    auto reply = Fetch(port_, "GET", "/fast");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "fast");
  }
  for (auto& t : tricklers) ASSERT_TRUE(t->Send("bcdef"));
  for (auto& t : tricklers) {
    auto reply = t->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "got 6");
  }
  // A body cut short by its client: the server answers for it.
  HttpConn cut(port_);
  ASSERT_TRUE(cut.Send("POST /upload/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\nzz\r\n"));
  auto reply = cut.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400u);
}

// A body that streams in is read a piece (64 KiB) at a time, not in the
// kilobyte an idle connection reads its next request into: a 50 MiB upload
// would otherwise take fifty thousand reads and worker jobs.
TEST_F(HttpServerTest, ABodyThatStreamsInIsTakenInLargePieces) {
  constexpr std::size_t kBody = 4u << 20;
  Routes = [&](web::Server& s) {
    s.SetLimitsHook(web::RequestLimits);
    s.Post("/upload/:x", [](Context& c) -> helpers::Error {
      auto seen = std::make_shared<std::pair<std::size_t, std::size_t>>(0, 0);  // bytes, pieces
      c.ReadBody([seen](Context& ctx, helpers::Result<std::string_view> piece) {
        if (!piece) return;
        if (!piece->empty()) {
          seen->first += piece->size();
          ++seen->second;
          return;
        }
        ctx.RespondText(200, std::to_string(seen->first) + " in " + std::to_string(seen->second));
      });
      return {};
    });
  };
  Start();
  HttpConn conn(port_);
  ASSERT_TRUE(conn.Send(Request("POST", "/upload/x", {}, std::string(kBody, 'b'))));
  auto reply = conn.Read();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->body.rfind(std::to_string(kBody) + " in ", 0), 0u) << reply->body;
  const std::size_t pieces = std::stoul(reply->body.substr(reply->body.find(" in ") + 4));
  std::cout << "pieces: " << pieces << "\n";
  // Pieces of 16 KiB on average at the least; a kilobyte's reads give 4,096.
  EXPECT_LE(pieces, kBody / (16 * 1024));
}

TEST_F(HttpServerTest, SlowLaneWorkLeavesAWorkerForQuickRequests) {
  std::atomic<int> inside{0};
  Routes = [&](web::Server& s) {
    FastRoute(s);
    s.Get("/device", [&](Context& c) -> helpers::Error {
      c.Blocking([&](Context& ctx) {
        ++inside;
        release_.Wait(30s);
        ctx.RespondText(200, "device");
      });
      return {};
    });
  };
  Start(SmallPool());  // two workers, one for slow work
  std::vector<std::unique_ptr<HttpConn>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<HttpConn>(port_));
    ASSERT_TRUE(slow.back()->Send(Request("GET", "/device")));
  }
  ASSERT_TRUE(Eventually([&] { return inside == 1; }));
  for (int i = 0; i < 3; ++i) {
    auto reply = Fetch(port_, "GET", "/fast");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "fast");
  }
  EXPECT_EQ(inside, 1) << "slow work beyond its lane waits";
  release_.Set();
  for (auto& c : slow) {
    auto reply = c->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "device");
  }
}

// A client may shut its sending side once its request is out: that is the
// end of its requests, not a hang-up. An answer that comes later still goes
// out, and the connection closes after it. The answer here comes from a
// timer on the connection's strand, as a delayed restart's does.
TEST_F(HttpServerTest, AHalfClosedCallerStillGetsItsLaterAnswer) {
  Routes = [&](web::Server& s) {
    s.Get("/later", [](Context& c) -> helpers::Error {
      auto timer = std::make_shared<boost::asio::steady_timer>(c.Executor(), 300ms);
      timer->async_wait([timer, promise = c.Defer()](boost::system::error_code) {
        promise->Answer([](Context& ctx) { ctx.RespondText(200, "later"); });
      });
      return {};
    });
    s.Get("/device", [](Context& c) -> helpers::Error {
      auto done = std::make_shared<Flag>();
      auto timer = std::make_shared<boost::asio::steady_timer>(c.Executor(), 300ms);
      timer->async_wait([timer, done](boost::system::error_code) { done->Set(); });
      c.Blocking([done](Context& ctx) {
        done->Wait();
        ctx.RespondText(200, "device");
      });
      return {};
    });
  };
  Start(SmallPool());
  for (const std::string path : {"/later", "/device"}) {
    SCOPED_TRACE(path);
    HttpConn conn(port_);
    ASSERT_TRUE(conn.Send(Request("GET", path)));
    ASSERT_EQ(::shutdown(conn.Fd(), SHUT_WR), 0);
    auto reply = conn.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->body, path.substr(1));
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed());
  }
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; }));
}

// A promise answers its own request only. One kept and then let go late,
// after a pipelined next request on the same connection has given a promise
// of its own, leaves that request waiting for its own answer.
TEST_F(HttpServerTest, APromiseLetGoLateLeavesTheNextRequestsPromiseAlone) {
  Promises promises;
  Routes = [&](web::Server& s) {
    LaterRoute(s, promises);
  };
  Start(SmallPool());
  HttpConn conn(port_);
  ASSERT_TRUE(conn.Send(Request("GET", "/later") + Request("GET", "/later")));
  ASSERT_TRUE(Eventually([&] { return promises.Count() == 1; }));
  auto first = promises.Take();
  first[0]->Answer([](Context& c) { c.RespondText(200, "one"); });
  auto one = conn.Read();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->body, "one");

  ASSERT_TRUE(Eventually([&] { return promises.Count() == 1; }));  // the next request waits
  first.clear();                                                   // the first request's promise goes only now
  auto second = promises.Take();
  second[0]->Answer([](Context& c) { c.RespondText(200, "two"); });
  auto two = conn.Read();
  ASSERT_TRUE(two);
  EXPECT_EQ(two->status, 200u);
  EXPECT_EQ(two->body, "two");
}

// A body that arrives while every worker is busy and the queue is full
// cannot be taken: the upload is refused as any request that cannot run,
// never answered as if it had been processed.
TEST_F(HttpServerTest, ABodyThatFindsTheQueueFullIsRefusedBusy) {
  Flag blocked;
  Flag reading;
  std::atomic<int> pieces{0};
  Routes = [&](web::Server& s) {
    s.SetLimitsHook(web::RequestLimits);
    s.Get("/block", [&](Context& c) -> helpers::Error {
      blocked.Set();
      release_.Wait(30s);
      c.RespondText(200, "released");
      return {};
    });
    s.Post("/upload/:x", [&](Context& c) -> helpers::Error {
      c.ReadBody([&pieces](Context& ctx, helpers::Result<std::string_view> piece) {
        ++pieces;
        if (piece && piece->empty()) ctx.RespondText(200, "stored");
      });
      reading.Set();
      return {};
    });
  };
  web::ServerConfig cfg;
  cfg.coreWorkers = 1;
  cfg.maxWorkers = 1;
  cfg.maxQueuedRequests = 1;
  Start(cfg);

  HttpConn upload(port_);
  ASSERT_TRUE(upload.Send("POST /upload/x HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n"));
  ASSERT_TRUE(reading.Wait());
  // The upload's handler has returned once the one worker runs the next.
  HttpConn block(port_);
  ASSERT_TRUE(block.Send(Request("GET", "/block")));
  ASSERT_TRUE(blocked.Wait());
  // Two more: one fills the queue, the other is refused.
  HttpConn queued1(port_), queued2(port_);
  ASSERT_TRUE(queued1.Send(Request("GET", "/block")));
  ASSERT_TRUE(queued2.Send(Request("GET", "/block")));
  ASSERT_TRUE(
      Eventually([&] { return queued1.ReadUntil("HTTP/1.1 503", 20ms) || queued2.ReadUntil("HTTP/1.1 503", 20ms); }));

  ASSERT_TRUE(upload.Send("abcdef"));
  auto reply = upload.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503u);
  EXPECT_EQ(reply->body, "server busy");
  EXPECT_EQ(pieces, 0);
  release_.Set();
  ASSERT_TRUE(block.Read());
  // The queued request runs the handler that sets this test's flags: it must
  // be done before they go out of scope.
  EXPECT_TRUE(
      Eventually([&] { return queued1.ReadUntil("released", 20ms) || queued2.ReadUntil("released", 20ms); }));
}

TEST_F(HttpServerTest, AtTheCapTheLongestIdleConnectionMakesRoomAndOnlyBusyOnesRefuse) {
  Flag entered;
  std::atomic<int> blocked{0};
  Routes = [&](web::Server& s) {
    s.Get("/", [](Context& c) -> helpers::Error {
      c.RespondText(200, "ok");
      return {};
    });
    s.Get("/block", [&](Context& c) -> helpers::Error {
      if (++blocked == 2) entered.Set();
      release_.Wait(30s);
      c.RespondText(200, "released");
      return {};
    });
  };
  web::ServerConfig cfg;
  cfg.maxConnections = 2;
  Start(cfg);

  // Two idle connections fill the cap; a third closes the one idle longest
  // and is served.
  HttpConn oldest(port_);
  ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() == 1; }));
  HttpConn younger(port_);
  ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() == 2; }));
  {
    HttpConn third(port_);
    ASSERT_TRUE(third.Send(Request("GET", "/")));
    auto reply = third.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_TRUE(oldest.WaitClosed());
  }
  ASSERT_TRUE(younger.Send(Request("GET", "/")));
  auto kept = younger.Read();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 200u);

  // With every connection busy, a new one is refused.
  ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() == 1; }));
  HttpConn busy(port_);
  ASSERT_TRUE(busy.Send(Request("GET", "/block")));
  ASSERT_TRUE(younger.Send(Request("GET", "/block")));
  ASSERT_TRUE(entered.Wait());
  HttpConn refusedConn(port_);
  (void)refusedConn.Send(Request("GET", "/"));
  auto refused = refusedConn.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503u);
  EXPECT_EQ(refused->body, "too many connections");
  EXPECT_TRUE(refusedConn.WaitClosed());

  // Once a request is done its connection is idle again and makes room.
  release_.Set();
  ASSERT_TRUE(busy.Read());
  ASSERT_TRUE(younger.Read());
  auto again = Fetch(port_, "GET", "/");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200u);
}

// ---------------------------------------------------------------------------
// Connection slots shared between client addresses

// Streams that stay open (never idle) until the test lets go of them: the
// connections of a host that holds its slots.
class HeldStreams {
 public:
  ~HeldStreams() { Release(); }
  void Route(web::Server& s) {
    s.Get("/events", [this](Context& c) -> helpers::Error {
      auto w = c.OpenStream(200);
      if (!w) return helpers::Error("no stream");
      (void)w->Write(":open\n\n");
      (void)w->Flush();
      std::lock_guard lk(mu_);
      writers_.push_back(std::move(w));
      return {};
    });
  }
  void Release() {
    std::lock_guard lk(mu_);
    writers_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<web::StreamWriter>> writers_;
};

// A connection from `from` that holds an open stream once this returns.
std::unique_ptr<HttpConn> HoldStream(std::uint16_t port, std::string_view from) {
  auto c = std::make_unique<HttpConn>(port, from);
  EXPECT_TRUE(c->Send(Request("GET", "/events")));
  EXPECT_TRUE(c->ReadUntil(":open\n\n")) << from;
  return c;
}

std::optional<testsupport::HttpReply> GetFrom(std::uint16_t port, std::string_view from, std::string_view target) {
  HttpConn c(port, from);
  if (!c.Send(Request("GET", target))) return std::nullopt;
  return c.Read();
}

void RouteOk(web::Server& s) {
  s.Get("/", [](Context& c) -> helpers::Error {
    c.RespondText(200, "ok");
    return {};
  });
}

// A server with a cap of 16 whose "/events" streams stay open (never idle)
// until the test ends.
class ConnectionSlots : public HttpServerTest {
 protected:
  void StartSlots(std::size_t perAddress) {
    Routes = [this](web::Server& s) {
      RouteOk(s);
      held_.Route(s);
    };
    web::ServerConfig cfg;
    cfg.maxConnections = 16;
    cfg.maxConnectionsPerAddress = perAddress;
    Start(cfg);
  }
  void TearDown() override {
    held_.Release();  // the streams end before the shutdown waits for them
    HttpServerTest::TearDown();
  }
  // A new connection from `from` is answered 503 and closed.
  void ExpectRefused(std::string_view from) {
    HttpConn refused(port_, from);
    (void)refused.Send(Request("GET", "/"));
    auto reply = refused.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503u);
    EXPECT_EQ(reply->body, "too many connections");
    EXPECT_TRUE(refused.WaitClosed());
  }

  HeldStreams held_;
};

TEST_F(ConnectionSlots, AnAddressBeyondItsShareLosesItsIdleConnectionThenIsRefusedWhileOthersAreServed) {
  testsupport::LogCapture log;
  StartSlots(8);

  // 127.0.0.1 takes its share: one idle connection and seven streams.
  HttpConn idle(port_, "127.0.0.1");
  ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() == 1; }));
  std::vector<std::unique_ptr<HttpConn>> streams;
  for (int i = 0; i < 7; ++i) streams.push_back(HoldStream(port_, "127.0.0.1"));

  // One more from it takes the place of its idle one.
  streams.push_back(HoldStream(port_, "127.0.0.1"));
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_EQ(log.Count("http connection refused"), 0u);

  // With nothing idle, the next one from it is refused; another host is
  // served all the while.
  ExpectRefused("127.0.0.1");
  for (int i = 0; i < 3; ++i) {
    auto other = GetFrom(port_, "127.0.0.2", "/");
    ASSERT_TRUE(other) << i;
    EXPECT_EQ(other->status, 200u);
  }
  EXPECT_EQ(log.Count("WARN http connection refused reason=\"too many connections from one address\" "
                      "addr=127.0.0.1"),
            1u);
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 8; }));
}

TEST_F(ConnectionSlots, AtTheCapTheAddressHoldingTheMostMakesRoom) {
  StartSlots(10);

  // The cap is full: eight streams of 127.0.0.1, six of 127.0.0.3 and two
  // idle connections of 127.0.0.4.
  std::vector<std::unique_ptr<HttpConn>> heavy, middle;
  for (int i = 0; i < 8; ++i) heavy.push_back(HoldStream(port_, "127.0.0.1"));
  for (int i = 0; i < 6; ++i) middle.push_back(HoldStream(port_, "127.0.0.3"));
  HttpConn light1(port_, "127.0.0.4"), light2(port_, "127.0.0.4");
  ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() == 16; }));

  // A newcomer costs the heaviest address its newest connection, busy as it
  // is, not the light address its idle ones.
  HttpConn fresh(port_, "127.0.0.2");
  ASSERT_TRUE(fresh.Send(Request("GET", "/")));
  auto served = fresh.Read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200u);
  EXPECT_TRUE(heavy.back()->WaitClosed());
  ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() == 16; }));
  for (auto* c : {&light1, &light2}) {
    ASSERT_TRUE(c->Send(Request("GET", "/")));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
  }
  for (std::size_t i = 0; i + 1 < heavy.size(); ++i) EXPECT_TRUE(heavy[i]->Send("x")) << i;

  // A newcomer of the heaviest address itself, with none of its connections
  // idle, is refused.
  ExpectRefused("127.0.0.1");
  EXPECT_EQ(server_->OpenConnections(), 16u);
}

// Many users behind one address (a proxy, a tunnel, a lab's NAT) are served
// while the server has room: the share holds only once the server holds a
// quarter of its cap, and then as before.
TEST_F(ConnectionSlots, WellBelowTheCapAnAddressMayHoldMoreThanItsShare) {
  StartSlots(2);
  std::vector<std::unique_ptr<HttpConn>> streams;
  for (int i = 0; i < 4; ++i) streams.push_back(HoldStream(port_, "127.0.0.1"));
  ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() == 4; }));
  ExpectRefused("127.0.0.1");
  auto other = GetFrom(port_, "127.0.0.2", "/");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200u);
}

// Out of descriptors, the listener backs off on a timer (it does not spin)
// and takes the waiting client once descriptors are free again.
TEST_F(HttpServerTest, AnAcceptOutOfDescriptorsBacksOffAndAcceptsAgain) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's vptr check probes an object's memory through a pipe whenever its
  // type cache misses (another type that hashes to the same slot evicts it,
  // at any time on any thread); with no descriptor left the probe fails and
  // a sound virtual call is reported as a fault, which halts the run.
  // A suppression does not take effect there either. The test runs in
  // the ThreadSanitizer and plain builds.
  GTEST_SKIP() << "the undefined-behaviour sanitizer needs descriptors of its own";
#endif
  testsupport::LogCapture log;
  Routes = RouteOk;
  Start();
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);

  // A first line through the capturing sink before the descriptors run out,
  // so that nothing it sets up on first use needs one.
  helpers::LogInfo("descriptors run out next");
  // Every descriptor the process may open is taken (under a limit lowered
  // for the test, so that taking them is quick).
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::fcntl(client, F_DUPFD_CLOEXEC, 0)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(Eventually([&] { return log.Count("http accept failed err=\"Too many open files\"") > 0; }));
  // Half a second out of descriptors costs the process next to no processor
  // time: retries are timed, not a loop.
  timespec before{}, after{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
  std::this_thread::sleep_for(500ms);  // the span measured, not a wait for a result
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
  const double cpu = double(after.tv_sec - before.tv_sec) + double(after.tv_nsec - before.tv_nsec) / 1e9;
  EXPECT_LT(cpu, 0.25);

  // The limit first: a retry while the fillers close one by one then finds
  // descriptors for all it opens.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int fd : fillers) ::close(fd);
  const std::string req = Request("GET", "/");
  ASSERT_EQ(::send(client, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[512];
  ASSERT_TRUE(Eventually([&] {
    const ssize_t n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    return got.find("\r\n\r\nok") != std::string::npos;
  })) << got;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  ::close(client);
}

// ---------------------------------------------------------------------------
// Streams, files, take-over

// Each flush reaches the client as it is made, in a chunked answer with the
// handler's headers; a HEAD request gets the headers alone, and its stream
// fails its writes.
TEST_F(HttpServerTest, AStreamIsFlushedAsWrittenWithItsHeaders) {
  std::mutex mu;
  std::shared_ptr<web::StreamWriter> writer;
  Routes = [&](web::Server& s) {
    s.Get("/events", [&](Context& c) -> helpers::Error {
      c.SetHeader("Content-Type", "text/event-stream");
      c.SetHeader("Cache-Control", "no-cache");
      c.SetHeader("Connection", "keep-alive");
      auto w = c.OpenStream(200);
      std::lock_guard lk(mu);
      writer = std::move(w);
      return {};
    });
  };
  Start();
  auto take = [&] {
    std::shared_ptr<web::StreamWriter> w;
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard lk(mu);
      w = std::move(writer);
      return w != nullptr;
    }));
    return w;
  };

  {
    HttpConn conn(port_);
    ASSERT_TRUE(conn.Send(Request("GET", "/events")));
    auto w = take();
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->Write("data: one\n\n"));
    EXPECT_FALSE(w->Flush());
    // The first event arrives while the stream goes on.
    ASSERT_TRUE(conn.ReadUntil("data: one\n\n"));
    EXPECT_FALSE(w->Write("data: two\n\n"));
    w->End();
    auto reply = conn.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->Header("Content-Type"), "text/event-stream");
    EXPECT_EQ(reply->Header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(reply->Header("Cache-Control"), "no-cache");
    EXPECT_EQ(reply->Header("Connection"), "keep-alive");
    EXPECT_EQ(reply->body, "data: one\n\ndata: two\n\n");
  }
  {
    auto head = Fetch(port_, "HEAD", "/events");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200u);
    auto w = take();
    ASSERT_TRUE(w);
    EXPECT_TRUE(Eventually([&] { return w->StopToken().stop_requested(); }));
    EXPECT_TRUE(w->Write("data: unseen\n\n"));
  }
}

// An open stream is fed after its handler has returned, from a thread of
// the producer's; waiting for data holds no worker.
TEST_F(HttpServerTest, AnOpenStreamIsWrittenAfterTheHandlerReturnedAndEndsWithItsLastHandle) {
  std::mutex mu;
  std::shared_ptr<web::StreamWriter> writer;
  Flag opened;
  Routes = [&](web::Server& s) {
    s.Get("/events", [&](Context& c) -> helpers::Error {
      c.SetHeader("Content-Type", "text/event-stream");
      auto w = c.OpenStream(200);
      std::lock_guard lk(mu);
      writer = std::move(w);
      opened.Set();
      return {};
    });
  };
  Start();
  HttpConn conn(port_);
  ASSERT_TRUE(conn.Send(Request("GET", "/events")));
  ASSERT_TRUE(opened.Wait());
  std::shared_ptr<web::StreamWriter> w;
  {
    std::lock_guard lk(mu);
    w = writer;
    writer.reset();
  }
  EXPECT_FALSE(w->Write("data: one\n\n"));
  EXPECT_FALSE(w->Flush());
  ASSERT_TRUE(conn.ReadUntil("data: one\n\n"));
  EXPECT_FALSE(w->Write("data: two\n\n"));
  w.reset();  // the last handle: the stream ends
  auto reply = conn.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(reply->body, "data: one\n\ndata: two\n\n");
  // The connection is kept for the next request.
  ASSERT_TRUE(conn.Send(Request("GET", "/nothing")));
  auto next = conn.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 404u);
}

// A stream's client sends nothing more: a read that ends, by the client's
// close or by the end of its sending, ends the stream at once, without a
// write having to fail first, and gives its connection back; the
// producer's writes fail from then on.
TEST_F(HttpServerTest, AStreamWhoseClientLeavesIsEndedAtOnce) {
  std::mutex mu;
  std::shared_ptr<web::StreamWriter> writer;
  Routes = [&](web::Server& s) {
    s.Get("/events", [&](Context& c) -> helpers::Error {
      auto w = c.OpenStream(200);
      (void)w->Write(":open\n\n");
      (void)w->Flush();
      std::lock_guard lk(mu);
      writer = std::move(w);
      return {};
    });
  };
  Start();
  for (const bool close : {true, false}) {
    SCOPED_TRACE(close ? "closed" : "sending side shut");
    HttpConn conn(port_);
    ASSERT_TRUE(conn.Send(Request("GET", "/events")));
    ASSERT_TRUE(conn.ReadUntil(":open\n\n"));
    std::shared_ptr<web::StreamWriter> w;
    {
      std::lock_guard lk(mu);
      w = std::move(writer);
    }
    ASSERT_TRUE(w);
    if (close) {
      conn.Close();
    } else {
      ASSERT_EQ(::shutdown(conn.Fd(), SHUT_WR), 0);
    }
    EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; }, 3s));
    EXPECT_TRUE(w->StopToken().stop_requested());
    EXPECT_TRUE(w->Write(":more\n\n"));
  }
}

// A stream opened by a handler whose connection was cut meanwhile (here by
// a shutdown past its grace) is never written: its writes fail, so that its
// producer ends instead of filling memory for nobody.
TEST_F(HttpServerTest, AStreamOpenedAfterItsConnectionWasCutFailsItsWrites) {
  Flag entered;
  Flag opened;
  std::mutex mu;
  std::shared_ptr<web::StreamWriter> writer;
  Routes = [&](web::Server& s) {
    s.Get("/events", [&](Context& c) -> helpers::Error {
      entered.Set();
      release_.Wait(30s);
      auto w = c.OpenStream(200);
      {
        std::lock_guard lk(mu);
        writer = w;
      }
      opened.Set();
      return {};
    });
  };
  Start();
  HttpConn conn(port_);
  ASSERT_TRUE(conn.Send(Request("GET", "/events")));
  ASSERT_TRUE(entered.Wait());
  EXPECT_TRUE(server_->Shutdown(100ms));  // gives up on the running handler and cuts its connection
  EXPECT_TRUE(conn.WaitClosed());
  release_.Set();
  ASSERT_TRUE(opened.Wait());
  std::shared_ptr<web::StreamWriter> w;
  {
    std::lock_guard lk(mu);
    w = writer;
  }
  ASSERT_TRUE(w);
  EXPECT_TRUE(Eventually([&] { return static_cast<bool>(w->Write(":x\n\n")) || static_cast<bool>(w->Flush()); }));
}

TEST_F(HttpServerTest, SendFileAnswersWithTypeDispositionAndLength) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "recording.json", "{\"a\":1}");
  testsupport::WriteFile(dir / "data.h5", std::string("\x89HDF\r\n\x1a\n\0\0", 10));
  testsupport::WriteFile(dir / "server.log", "line one\nline two\n");
  std::filesystem::create_directory(dir / "sub");
  Routes = [&dir](web::Server& s) {
    s.Get("/file/:name", [&dir](Context& c) -> helpers::Error {
      c.SendFile(dir / c.Param("name"), c.QueryValue("as"));
      return {};
    });
  };
  Start();

  struct FileCase {
    std::string target;
    unsigned status;
    std::string contentType;
    std::string disposition;
  };
  const FileCase cases[] = {
      {"/file/recording.json?as=RecordingData.json", 200, "application/json",
       "attachment; filename=\"RecordingData.json\""},
      {"/file/data.h5?as=RecordingData.h5", 200, "application/octet-stream",
       "attachment; filename=\"RecordingData.h5\""},
      {"/file/server.log?as=quillon.log", 200, "text/plain; charset=utf-8", "attachment; filename=\"quillon.log\""},
      {"/file/server.log", 200, "text/plain; charset=utf-8", ""},
      {"/file/missing.h5?as=x.h5", 404, "text/plain; charset=utf-8", ""},
      {"/file/sub?as=x", 404, "text/plain; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = Fetch(port_, "GET", c.target);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->Header("Content-Type"), c.contentType);
    EXPECT_EQ(reply->Header("Content-Disposition"), c.disposition);
    if (c.status == 200) {
      const std::string name =
          c.target.substr(6, c.target.find('?') == std::string::npos ? std::string::npos : c.target.find('?') - 6);
      EXPECT_EQ(reply->body, testsupport::ReadFile(dir / name));
      EXPECT_FALSE(reply->Header("Last-Modified").empty());
    }
  }
  auto head = Fetch(port_, "HEAD", "/file/server.log");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), "18");
  EXPECT_EQ(head->body, "");
}

TEST_F(HttpServerTest, HandlerCanTakeTheConnectionOverForAWebSocket) {
  Routes = [](web::Server& s) {
    s.Get("/counts", [](Context& c) -> helpers::Error {
      if (!c.IsWebSocketUpgrade()) {
        c.RespondText(426, "upgrade required");
        return {};
      }
      auto taken = c.TakeOver();
      if (!taken) return helpers::Error("take-over failed");
      namespace websocket = boost::beast::websocket;
      websocket::stream<boost::beast::tcp_stream> ws(std::move(taken->stream));
      ws.accept(taken->request);
      ws.text(true);
      ws.write(boost::asio::buffer(std::string("hi")));
      boost::beast::flat_buffer in;
      boost::beast::error_code ec;
      ws.read(in, ec);  // until the client goes away
      return {};
    });
  };
  Start();

  auto plain = Fetch(port_, "GET", "/counts");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 426u);

  HttpConn conn(port_);
  ASSERT_TRUE(conn.Send(Request("GET", "/counts",
                                "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n")));
  auto reply = conn.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 101u);
  EXPECT_EQ(reply->Header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  ASSERT_TRUE(conn.ReadUntil(std::string("\x81\x02hi", 4)));
  // The taken-over connection counts while its handler runs.
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 1; }));
  conn.Close();
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; }));
}

// ---------------------------------------------------------------------------
// Listening and shutting down

TEST(HttpServerListen, PortOutsideTheTcpRangeFailsAndATakenPortIsReported) {
  web::Server server;
  for (int port : {0, -1, 65536, 70000}) {
    SCOPED_TRACE(port);
    helpers::Error err = server.Start("127.0.0.1", port);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": invalid port");
  }
  EXPECT_TRUE(server.Start("::1", 8080));  // IPv4 only
  ASSERT_FALSE(server.StartOnFreePort("127.0.0.1"));

  web::Server other;
  helpers::Error err = other.Start("127.0.0.1", server.Port());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("listen tcp 127.0.0.1:" + std::to_string(server.Port())), std::string::npos);
  EXPECT_FALSE(server.Shutdown(1s));
  EXPECT_FALSE(server.Wait());
}

TEST_F(HttpServerTest, EverySocketIsCloseOnExec) {
  Routes = [](web::Server& s) {
    s.Get("/", [](Context& c) -> helpers::Error {
      c.RespondText(200, "ok");
      return {};
    });
  };
  Start();
  HttpConn conn(port_);
  ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() == 1; }));

  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto link = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || !link.string().starts_with("socket:")) continue;
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // closed meanwhile
    ++sockets;
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_GE(sockets, 3);  // listener, accepted connection, our client
}

TEST_F(HttpServerTest, ShutdownLetsRunningRequestsFinishAndEndsIdleConnectionsAndStreams) {
  Flag entered;
  Flag streaming;
  std::mutex mu;
  std::optional<std::stop_callback<std::function<void()>>> onShutdown;
  Routes = [&](web::Server& s) {
    s.Get("/slow", [&](Context& c) -> helpers::Error {
      entered.Set();
      release_.Wait(30s);
      c.RespondText(200, "finished");
      return {};
    });
    s.Get("/ok", [](Context& c) -> helpers::Error {
      c.RespondText(200, "ok");
      return {};
    });
    s.Get("/events", [&](Context& c) -> helpers::Error {
      auto w = c.OpenStream(200);
      (void)w->Write(":hello\n\n");
      (void)w->Flush();
      // Its producer ends it when the server shuts down.
      std::lock_guard lk(mu);
      onShutdown.emplace(w->ShutdownToken(), [w] { w->End(); });
      streaming.Set();
      return {};
    });
  };
  Start();

  HttpConn idle(port_);  // kept alive after one request
  ASSERT_TRUE(idle.Send(Request("GET", "/ok")));
  ASSERT_TRUE(idle.Read());
  HttpConn stream(port_);
  ASSERT_TRUE(stream.Send(Request("GET", "/events")));
  ASSERT_TRUE(streaming.Wait());
  HttpConn slow(port_);
  ASSERT_TRUE(slow.Send(Request("GET", "/slow")));
  ASSERT_TRUE(entered.Wait());

  auto shutdown = std::async(std::launch::async, [&] { return server_->Shutdown(10s); });
  // Idle connections and streams end at once; the running request goes on.
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(stream.WaitClosed());
  EXPECT_NE(stream.Received().find("0\r\n\r\n"), std::string::npos) << "the stream ends with its last chunk";
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 1; }));
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);
  EXPECT_THROW(HttpConn refused(port_), std::runtime_error);  // no longer accepting

  release_.Set();
  auto reply = slow.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "finished");
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_FALSE(shutdown.get());
  EXPECT_FALSE(server_->Wait());
}

TEST_F(HttpServerTest, ShutdownGivesUpAfterItsTimeOut) {
  Flag entered;
  Routes = [&](web::Server& s) {
    s.Get("/stuck", [&](Context& c) -> helpers::Error {
      entered.Set();
      release_.Wait(30s);
      c.RespondText(200, "late");
      return {};
    });
  };
  Start();
  HttpConn conn(port_);
  ASSERT_TRUE(conn.Send(Request("GET", "/stuck")));
  ASSERT_TRUE(entered.Wait());

  helpers::Error err = server_->Shutdown(100ms);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "http server shutdown: 1 connection(s) still open after 100 ms");
  // The connection is cut; the handler finishes on its own.
  EXPECT_TRUE(conn.WaitClosed());
  release_.Set();
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; }));
}

TEST(HttpServerServe, ListenAndServeReturnsAfterShutdown) {
  web::Server server;
  // Find a free port first, then serve on it as the listener task does.
  int port = 0;
  {
    web::Server probe;
    ASSERT_FALSE(probe.StartOnFreePort("127.0.0.1"));
    port = probe.Port();
  }
  std::promise<helpers::Error> served;
  std::thread listener([&] { served.set_value(server.ListenAndServe("127.0.0.1", port)); });
  auto result = served.get_future();
  ASSERT_TRUE(Eventually([&] { return server.Port() != 0; }));
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(server.Shutdown(5s));
  EXPECT_FALSE(result.get());
  listener.join();
}

}  // namespace
