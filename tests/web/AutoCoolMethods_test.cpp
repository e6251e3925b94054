// The four cooldown methods through the method table, against a fake
// cooldown manager.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "helpers/Json.hpp"
#include "rpc/Error.hpp"
#include "shared/AppContext.hpp"
#include "support/LogCapture.hpp"
#include "web/MethodTable.hpp"

namespace {

using namespace std::chrono_literals;

// Fake cooldown manager. GetStatus returns the fixed values that the status test expects to see as
// JSON. StartCooldown and Turnoff return whatever error the test has stored. Turnoff also counts
// its calls under the mutex and wakes waiters, so a test can wait for calls that land after the
// method has already replied.
class FakeCooler final : public shared::AutoCooler {
 public:
  shared::AutoCoolStatus GetStatus() override {
    shared::AutoCoolStatus s;
    s.Status = "Creating vacuum";
    s.Error = "";
    s.StepTime = 12;
    s.MainRPS = 1450.5;
    s.MainPressure = 0.001;
    s.Temperature = 291.25;
    s.CompressorStatus = "Off";
    s.Running = true;
    return s;
  }
  void SetTempProvider(std::function<double()>) override {}
  helpers::Error StartCooldown() override { return startResult; }
  helpers::Error Turnoff() override {
    std::lock_guard lock(mu);
    ++turnoffs;
    cv.notify_all();
    return turnoffResult;
  }
  helpers::Error Vent() override { return {}; }

  // Returns false if fewer than n Turnoff calls have happened within 5 seconds. The predicate is
  // checked under mu, so a notify that fired before the wait began is not lost.
  bool WaitTurnoffs(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return turnoffs >= n; });
  }

  helpers::Error startResult;
  helpers::Error turnoffResult;
  std::mutex mu;
  std::condition_variable cv;
  int turnoffs = 0;
};

// Looks up the method, runs it with no params, copies its error into err when given, and expects
// no hooks. It then writes the result with the JSON writer. Returns "" when the method is missing
// or gives no result, so "" means absent while a JSON null result comes back as "null".
std::string Call(const std::string& method, shared::AppContext& ctx, std::optional<rpc::Error>* err = nullptr) {
  const auto& table = web::MethodTable();
  auto it = table.find(method);
  // EXPECT_NE does not stop the test, so the explicit check below keeps the code from
  // dereferencing end().
  EXPECT_NE(it, table.end()) << method;
  if (it == table.end()) return {};
  web::MethodOutcome out = it->second(std::nullopt, ctx);
  if (err) *err = out.Error;
  EXPECT_FALSE(out.Hooks.has_value());
  if (!out.Result) return {};
  helpers::json::Writer w;
  out.Result->Write(w);
  return *w.Finish();
}

TEST(AutoCoolMethods, DevicesAndStatus) {
  shared::AppContext ctx;
  auto cooler = std::make_shared<FakeCooler>();
  ctx.AutoCool = cooler;
  // The device lists are fixed by the method itself; the fake has no hand in them.
  EXPECT_EQ(Call("getAutoCoolDevices", ctx), R"({"compressor":["F20","AttoCube","CNA11"],"main":["Tolva","Edwards"]})");
  EXPECT_EQ(Call("getAutoCoolStatus", ctx),
            R"({"status":"Creating vacuum","error":"","stepTime":12,"mainRps":1450.5,"mainPressure":0.001,)"
            R"("temperature":291.25,"compressorStatus":"Off","running":true})");
}

TEST(AutoCoolMethods, StartAnswersItsRefusalAsTheMessage) {
  shared::AppContext ctx;
  auto cooler = std::make_shared<FakeCooler>();
  ctx.AutoCool = cooler;
  std::optional<rpc::Error> err;
  EXPECT_EQ(Call("startAutoCool", ctx, &err), R"("Starting automatic cooldown")");
  EXPECT_FALSE(err);
  // A refusal from StartCooldown yields no result and a -32603 error whose message is the refusal
  // text, with no data.
  cooler->startResult = helpers::Error("devices not configured \u2014 set compressor/main IP and type first");
  EXPECT_EQ(Call("startAutoCool", ctx, &err), "");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err,
            (rpc::Error{-32603, "devices not configured \u2014 set compressor/main IP and type first", std::nullopt}));
}

TEST(AutoCoolMethods, StopAnswersAtOnceAndLogsAFailedStop) {
  testsupport::LogCapture logs;
  shared::AppContext ctx;
  auto cooler = std::make_shared<FakeCooler>();
  ctx.AutoCool = cooler;
  std::optional<rpc::Error> err;
  EXPECT_EQ(Call("stopAutoCool", ctx, &err), R"("Stopping automatic cooldown")");
  EXPECT_FALSE(err);
  // The reply comes back without waiting for Turnoff, so the test waits for the first call before
  // changing turnoffResult. This makes it definite which call sees the failure.
  EXPECT_TRUE(cooler->WaitTurnoffs(1));
  cooler->turnoffResult = helpers::Error("devices not configured \u2014 set compressor/main IP and type first");
  EXPECT_EQ(Call("stopAutoCool", ctx, &err), R"("Stopping automatic cooldown")");
  EXPECT_TRUE(cooler->WaitTurnoffs(2));
  // Only the failed stop logs.
  const auto lines = logs.WaitForLines(1);
  ASSERT_EQ(lines.size(), 1u);
  // Only the prefix up to the quoted error text is matched: level, tag, message and the error=
  // field.
  EXPECT_NE(lines[0].find("ERROR autocool cooldown failed error=\"devices not configured"), std::string::npos)
      << lines[0];
}

}  // namespace
