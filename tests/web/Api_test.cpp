// The JSON-RPC endpoint over a real HTTP server on loopback: the envelope
// (what is a request, the reply's id, status and content type) and the
// dispatcher's composition of replies and hooks, driven by a fake method
// table so that every reply form can be produced on purpose.

#include "web/Api.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "helpers/Json.hpp"
#include "helpers/MemoryTrim.hpp"
#include "rpc/Error.hpp"
#include "shared/AppContext.hpp"
#include "shared/Settings.hpp"
#include "support/FakeCommandRunner.hpp"
#include "support/HttpTestClient.hpp"
#include "support/LogCapture.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"
#include "support/TrimCounter.hpp"

namespace {

using testsupport::Fetch;

// Records each notification together with the number of saves that were
// pending when it arrived: the notification must come before the save.
class OrderBroadcaster final : public shared::FrameSink {
 public:
  explicit OrderBroadcaster(std::shared_ptr<testsupport::ManualClock> clock) : clock_(std::move(clock)) {}
  void CloseAll() override {}
  void SendAll(std::string bytes) override {
    std::lock_guard lock(mu_);
    sent_.push_back({std::move(bytes), clock_->Pending()});
  }
  void SendAllBinary(std::string) override {}

  struct Sent {
    std::string text;
    std::size_t savesPending;
  };
  std::vector<Sent> Sent_() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::shared_ptr<testsupport::ManualClock> clock_;
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
};

web::MethodOutcome WithResult(rpc::Value v) { return web::MethodOutcome{std::move(v), std::nullopt, std::nullopt}; }

// The fake table: one method per reply form.
web::MethodMap FakeTable(std::vector<std::string>& seenParams) {
  web::MethodMap t;
  t.emplace("result", [](const auto&, auto&) { return WithResult(rpc::Value::Raw(R"({"a":[1,2.5]})")); });
  t.emplace("nothing", [](const auto&, auto&) { return web::MethodOutcome{}; });
  t.emplace("nullResult", [](const auto&, auto&) { return WithResult(rpc::Value()); });
  t.emplace("errorOnly", [](const auto&, auto&) {
    return web::MethodOutcome{std::nullopt, rpc::ErrInvalidParams.Plain(), web::PostHooks{true, true}};
  });
  t.emplace("errorCause", [](const auto&, auto&) {
    return web::MethodOutcome{std::nullopt, rpc::ErrConfigurationBackupFailed.WithCause(std::string("disk <full>")),
                              std::nullopt};
  });
  t.emplace("errorEmptyData", [](const auto&, auto&) {
    return web::MethodOutcome{std::nullopt, rpc::ErrInternalError.WithCause(std::string()), std::nullopt};
  });
  // Failures whose cause is the params' text: as a caller's value echoed
  // back, and as a text the system made.
  t.emplace("callerCause", [](const std::optional<helpers::json::Value>& p, auto&) {
    return web::MethodOutcome{std::nullopt, rpc::ErrInvalidParams.WithCause(p ? p->text : ""), std::nullopt};
  });
  t.emplace("systemCause", [](const std::optional<helpers::json::Value>& p, auto&) {
    return web::MethodOutcome{std::nullopt, rpc::ErrConfigurationBackupFailed.WithSystemCause(p ? p->text : ""),
                              std::nullopt};
  });
  t.emplace("resultErrorHooks", [](const auto&, auto&) {
    return web::MethodOutcome{rpc::Value::Of(std::string("current")),
                              rpc::ErrSettingsValidationFailed.WithCause(std::string("bad")),
                              web::PostHooks{true, true}};
  });
  t.emplace("hooks", [](const auto&, auto&) {
    return web::MethodOutcome{rpc::Value::Of(7), std::nullopt, web::PostHooks{true, true}};
  });
  t.emplace("saveOnly", [](const auto&, auto&) {
    return web::MethodOutcome{rpc::Value::Of(true), std::nullopt, web::PostHooks{false, true}};
  });
  t.emplace("nan", [](const auto&, auto&) {
    return web::MethodOutcome{rpc::Value::Of(std::numeric_limits<double>::quiet_NaN()), std::nullopt,
                              web::PostHooks{true, true}};
  });
  t.emplace("large", [](const auto&, auto&) {
    return WithResult(rpc::Value::Of(std::string(helpers::MemoryTrimmer::kLarge, 'x')));
  });
  t.emplace("params", [&seenParams](const std::optional<helpers::json::Value>& p, auto&) {
    seenParams.push_back(p ? *helpers::json::Encode(*p) : std::string("absent"));
    return web::MethodOutcome{};
  });
  // A handler reached under two names.
  web::MethodHandler shared = [](const auto&, auto&) { return WithResult(rpc::Value::Of(std::string("same"))); };
  t.emplace("ivStatus", shared);
  t.emplace("IVStatus", shared);
  return t;
}

class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    runner.OnAny(testsupport::FakeCommandRunner::Fails(helpers::Error("no network tools here")));
    shared::SettingsEnv env;
    env.Runner = &runner;
    env.Clock = clock;
    auto s = shared::DefaultConfig(dir / "config.json", "1.3.1", "abc", env);
    ASSERT_TRUE(s.Ok()) << s.Err().Text();
    ctx.Settings = *s;
    ctx.WSClients.Updates = updates;
    table = FakeTable(seenParams);
    server.Post("/api", web::ApiHandlerAdapter(ctx, table));
    ASSERT_FALSE(server.StartOnFreePort("127.0.0.1"));
  }
  void TearDown() override { (void)server.Shutdown(); }  // the test is over either way

  testsupport::HttpReply Post(const std::string& body, const std::string& headers = {}) {
    auto r = Fetch(server.Port(), "POST", "/api", body, headers);
    EXPECT_TRUE(r.has_value());
    return r ? *r : testsupport::HttpReply{};
  }

  testsupport::TempDir dir;
  testsupport::FakeCommandRunner runner;
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  std::shared_ptr<OrderBroadcaster> updates = std::make_shared<OrderBroadcaster>(clock);
  shared::AppContext ctx;
  std::vector<std::string> seenParams;
  web::MethodMap table;
  web::Server server;
};

constexpr const char* kInvalid = R"({"error":"Invalid request body"})";

TEST_F(Api, Envelope) {
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    std::string reply;
    std::string headers = {};
  };
  const std::vector<Case> cases = {
      {"numeric id", R"({"method":"result","id":1})", 400, kInvalid},
      {"object id", R"({"method":"result","id":{}})", 400, kInvalid},
      {"array body (batch)", R"([{"method":"result","id":"1"}])", 400, kInvalid},
      {"null body", "null", 400, kInvalid},
      {"empty body", "", 400, kInvalid},
      {"not JSON", "method=result", 400, kInvalid},
      {"method not a text", R"({"method":1})", 400, kInvalid},
      {"missing id", R"({"method":"result"})", 200, R"({"jsonrpc":"2.0","result":{"a":[1,2.5]},"id":"00000"})"},
      {"null id", R"({"method":"result","id":null})", 200, R"({"jsonrpc":"2.0","result":{"a":[1,2.5]},"id":"00000"})"},
      {"empty id", R"({"method":"result","id":""})", 200, R"({"jsonrpc":"2.0","result":{"a":[1,2.5]},"id":""})"},
      {"jsonrpc 1.0", R"({"jsonrpc":"1.0","method":"result","id":"a"})", 200,
       R"({"jsonrpc":"2.0","result":{"a":[1,2.5]},"id":"a"})"},
      {"form content type", R"({"method":"result","id":"f"})", 200,
       R"({"jsonrpc":"2.0","result":{"a":[1,2.5]},"id":"f"})", "Content-Type: application/x-www-form-urlencoded\r\n"},
      {"unknown method", R"({"method":"nope","id":"2"})", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method Not Found"},"id":"2"})"},
      {"wrong case", R"({"method":"Result","id":"3"})", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method Not Found"},"id":"3"})"},
      {"empty method", R"({"method":"","id":"4"})", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method Not Found"},"id":"4"})"},
      {"no method", R"({"id":"5"})", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method Not Found"},"id":"5"})"},
      {"alias one", R"({"method":"ivStatus"})", 200, R"({"jsonrpc":"2.0","result":"same","id":"00000"})"},
      {"alias two", R"({"method":"IVStatus"})", 200, R"({"jsonrpc":"2.0","result":"same","id":"00000"})"},
      {"id escaped", R"({"method":"nothing","id":"<&>"})", 200, R"({"jsonrpc":"2.0","id":"\u003c\u0026\u003e"})"},
  };
  testsupport::LogCapture log;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto r = Post(tc.body, tc.headers);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.reply);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
  // Only the dispatched errors are logged (a body that is no request is
  // not), and repeats within a second are held back.
  std::vector<std::string> apiErrors;
  for (const auto& line : log.Lines()) {
    if (auto at = line.find("api error: "); at != std::string::npos) apiErrors.push_back(line.substr(at));
  }
  ASSERT_FALSE(apiErrors.empty());
  EXPECT_LE(apiErrors.size(), 4u);
  EXPECT_EQ(apiErrors[0], "api error: Method Not Found\n");
  EXPECT_TRUE(updates->Sent_().empty());
}

TEST_F(Api, ReplyFormsAndHooks) {
  struct Case {
    const char* method;
    unsigned status;
    std::string reply;
    std::vector<std::string> notes;  // notifications sent
    std::size_t savesPending;        // after the call
    std::string logged;              // "api error: ..." line, or empty
  };
  const std::vector<Case> cases = {
      {"result", 200, R"({"jsonrpc":"2.0","result":{"a":[1,2.5]},"id":"x"})", {}, 0, ""},
      {"nothing", 200, R"({"jsonrpc":"2.0","id":"x"})", {}, 0, ""},
      {"nullResult", 200, R"({"jsonrpc":"2.0","result":null,"id":"x"})", {}, 0, ""},
      {"errorOnly",
       400,
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid Params"},"id":"x"})",
       {},
       0,
       "api error: Invalid Params"},
      {"errorCause",
       400,
       R"({"jsonrpc":"2.0","error":{"code":-32111,"message":"Configuration Backup Failed: disk \u003cfull\u003e","data":"disk \u003cfull\u003e"},"id":"x"})",
       {},
       0,
       "api error: Configuration Backup Failed: disk <full>"},
      {"errorEmptyData",
       400,
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal Error: ","data":""},"id":"x"})",
       {},
       0,
       "api error: Internal Error: "},
      {"resultErrorHooks",
       400,
       R"({"jsonrpc":"2.0","result":"current","error":{"code":-32101,"message":"Settings Validation Failed: bad","data":"bad"},"id":"x"})",
       {R"({"jsonrpc":"2.0","method":"resultErrorHooks","params":"current"})"},
       1,
       "api error: Settings Validation Failed: bad"},
      {"hooks",
       200,
       R"({"jsonrpc":"2.0","result":7,"id":"x"})",
       {R"({"jsonrpc":"2.0","method":"hooks","params":7})"},
       1,
       ""},
      {"saveOnly", 200, R"({"jsonrpc":"2.0","result":true,"id":"x"})", {}, 1, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method);
    // A fresh scheduler state: the previous case's save is run (written) first.
    clock->Advance(shared::Settings::kSaveDelay);
    const std::size_t sentBefore = updates->Sent_().size();
    testsupport::LogCapture log;
    const auto r = Post(std::string(R"({"method":")") + tc.method + R"(","id":"x"})");
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.reply);
    auto sent = updates->Sent_();
    std::vector<std::string> notes;
    for (std::size_t i = sentBefore; i < sent.size(); ++i) {
      notes.push_back(sent[i].text);
      EXPECT_EQ(sent[i].savesPending, 0u) << "the notification goes out before the save is scheduled";
    }
    EXPECT_EQ(notes, tc.notes);
    EXPECT_EQ(clock->Pending(), tc.savesPending);
    std::string logged;
    for (const auto& line : log.Lines()) {
      if (auto at = line.find("api error: "); at != std::string::npos) logged = line.substr(at, line.size() - at - 1);
    }
    EXPECT_EQ(logged, tc.logged);
  }
}

// The limiter holds back repeats of one error, never different errors: each
// failure keeps a line of its own, told apart by its code and fixed text
// (the predefined message, and the cause where the system made it, digits
// aside), while what a caller varies (an invented method name, a value
// echoed in the cause) repeats one line.
TEST_F(Api, ErrorLinesAreHeldBackPerDistinctError) {
  struct Call {
    std::string body;
    std::string line;  // the "api error" line it writes; empty: held back as a repeat
  };
  const std::vector<Call> calls = {
      {R"({"method":"nope"})", "api error: Method Not Found"},
      {R"({"method":"nope2"})", ""},
      {R"({"method":"callerCause","params":"x"})", "api error: Invalid Params: x"},
      {R"({"method":"callerCause","params":"y"})", ""},
      {R"({"method":"errorOnly"})", ""},
      {R"({"method":"systemCause","params":"disk 1 full"})", "api error: Configuration Backup Failed: disk 1 full"},
      {R"({"method":"systemCause","params":"disk 2 full"})", ""},
      {R"({"method":"systemCause","params":"no permission"})", "api error: Configuration Backup Failed: no permission"},
      {R"({"method":"errorEmptyData"})", "api error: Internal Error: "},
      {R"({"method":"resultErrorHooks"})", "api error: Settings Validation Failed: bad"},
  };
  testsupport::LogCapture log;
  std::vector<std::string> want;
  for (const auto& c : calls) {
    EXPECT_EQ(Post(c.body).status, 400u) << c.body;
    if (!c.line.empty()) want.push_back(c.line);
  }
  std::vector<std::string> got;
  for (const auto& line : log.Lines()) {
    if (auto at = line.find("api error: "); at != std::string::npos)
      got.push_back(line.substr(at, line.size() - at - 1));
  }
  EXPECT_EQ(got, want);
}

// A result that cannot be written is the server's generic failure, after
// the hooks ran: the notification fails to encode (logged, nothing sent) and
// the save is scheduled all the same.
TEST_F(Api, UnwritableResultIs500AfterTheHooks) {
  testsupport::LogCapture log;
  const auto r = Post(R"({"method":"nan","id":"n"})");
  const std::string encoderText = helpers::json::Encode(std::numeric_limits<double>::quiet_NaN()).Err().Text();
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.Header("Content-Type").rfind("text/plain", 0), 0u) << r.Header("Content-Type");
  EXPECT_EQ(r.body, encoderText);
  EXPECT_TRUE(updates->Sent_().empty());
  EXPECT_EQ(clock->Pending(), 1u);
  bool marshal = false;
  for (const auto& line : log.Lines())
    marshal = marshal || line.find("Error marshaling JSON: " + encoderText) != std::string::npos;
  EXPECT_TRUE(marshal);
  // The server goes on serving.
  EXPECT_EQ(Post(R"({"method":"nothing"})").status, 200u);
}

// A whole settings document in or a reply of every channel out is built in
// the worker's arena: such a request is followed by a trim, whatever its
// reply; any other is not.
TEST_F(Api, LargeRequestsAndRepliesAreFollowedByATrim) {
  const std::string big(helpers::MemoryTrimmer::kLarge, 'x');
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    int trims;
  };
  const std::vector<Case> cases = {
      {"small request and reply", R"({"method":"result"})", 200, 0},
      {"large reply", R"({"method":"large"})", 200, 1},
      {"large request", R"({"method":"params","params":")" + big + R"("})", 200, 1},
      {"large request to no method", R"({"method":"none","params":")" + big + R"("})", 400, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TrimCounter trims;
    EXPECT_EQ(Post(c.body).status, c.status);
    EXPECT_EQ(trims.TrimsAfterTheDelay(), c.trims);
  }
}

TEST_F(Api, ParamsReachTheHandlerAsTheyStand) {
  for (const char* body : {R"({"method":"params"})", R"({"method":"params","params":null})",
                           R"({"method":"params","params":{"b":1,"a":"x"}})", R"({"method":"params","params":[]})",
                           R"({"method":"params","params":0})"}) {
    EXPECT_EQ(Post(body).status, 200u) << body;
  }
  EXPECT_EQ(seenParams, (std::vector<std::string>{"absent", "absent", R"({"b":1,"a":"x"})", "[]", "0"}));
}

}  // namespace
