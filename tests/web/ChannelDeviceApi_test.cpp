// The per-channel and device methods over POST "/api" on an in-process server
// with the default settings: exact reply bytes and statuses where a handler's
// answer meets the envelope (a result beside an error, plain errors, the
// writer's number spelling), and the save a method asks for.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/HttpTestClient.hpp"
#include "support/MethodHarness.hpp"
#include "web/Api.hpp"
#include "web/HttpServer.hpp"

namespace {

using namespace std::chrono_literals;

// Each test gets a fresh MethodHarness and a server on a free loopback port. POST "/api" is routed
// through ApiHandlerAdapter over the harness context. SetUp treats a true return from
// StartOnFreePort as failure and stops the test.
class ChannelDeviceApi : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Post("/api", web::ApiHandlerAdapter(h.ctx));
    ASSERT_FALSE(server.StartOnFreePort("127.0.0.1"));
  }
  // The shutdown result is ignored; the 5 second bound only keeps a stuck server from hanging the
  // suite.
  void TearDown() override { (void)server.Shutdown(5s); }

  // Throws when no reply arrives, so the failure names the request body instead of reading an
  // empty reply.
  testsupport::HttpReply Post(const std::string& body) {
    auto r = testsupport::Fetch(server.Port(), "POST", "/api", body, "Content-Type: application/json\r\n");
    if (!r) throw std::runtime_error("no reply to " + body);
    return *r;
  }

  testsupport::MethodHarness h;
  web::Server server;
};

TEST_F(ChannelDeviceApi, RepliesByteForByte) {
  struct Case {
    std::string request;
    unsigned status;
    std::string reply;
  };
  // The cases share one server, so later cases see earlier changes, such as the sweep started by
  // case 7. Errors answer 400 and everything else 200. A decode failure of missing params sends a
  // null result beside an error carrying data. An unknown rank sends a plain error with no result.
  // A method with no result sends neither result nor error. Status 300 fails because it does not
  // fit uint8.
  const std::vector<Case> cases = {
      {R"({"id":"1","method":"getBiasCurrent"})", 400,
       R"({"jsonrpc":"2.0","result":null,"error":{"code":-32145,)"
       R"("message":"Invalid Channel Ranks or Value Structure: missing params","data":"missing params"},"id":"1"})"},
      {R"({"id":"2","method":"getBiasCurrent","params":{"ranks":[]}})", 200,
       R"({"jsonrpc":"2.0","result":null,"id":"2"})"},
      {R"({"id":"3","method":"getPrescale","params":{"ranks":[1,2]}})", 200,
       R"({"jsonrpc":"2.0","result":"EBA=","id":"3"})"},
      {R"({"id":"4","method":"setTriggerVoltage","params":{"ranks":[1,99],"value":150}})", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32145,"message":"Invalid Channel Ranks or Value Structure"},"id":"4"})"},
      {R"({"id":"5","method":"getTriggerVoltage","params":{"ranks":[2,1]}})", 200,
       R"({"jsonrpc":"2.0","result":[100,150],"id":"5"})"},
      {R"({"id":"6","method":"setPgaGain","params":{"ranks":[1],"value":2}})", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32151,"message":"Invalid Channel Value Type"},"id":"6"})"},
      {R"({"id":"7","method":"startIV","params":{"ranks":[1],"startValue":0,"stop":10,"step":0.5,"intTime":25}})", 200,
       R"({"jsonrpc":"2.0","id":"7"})"},
      // The sweep just started is running.
      {R"({"id":"8","method":"IVStatus"})", 200, R"({"jsonrpc":"2.0","result":true,"id":"8"})"},
      {R"({"id":"9","method":"setMcuStatus","params":{"id":1,"status":300}})", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32161,"message":"MCU Control Operation Failed: json: member \"status\": )"
       R"(json: cannot decode number 300 into uint8","data":"json: member \"status\": json: cannot decode number 300 )"
       R"(into uint8"},"id":"9"})"},
      {R"({"id":"10","method":"setChannelLog","params":{"debug":true}})", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32146,"message":"Debug Log Missing Channel Rank"},"id":"10"})"},
  };
  // Every reply, error or not, must be typed application/json.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto r = Post(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
}

// The sweep in amperes as every client reads it back, in the writer's
// shortest spelling.
TEST_F(ChannelDeviceApi, ASweepStartedInMicroamperesReadsBackInAmperes) {
  const auto start =
      Post(R"({"id":"iv","method":"startIV","params":{"ranks":[1],"startValue":0,"stop":10,"step":0.5,"intTime":25}})");
  ASSERT_EQ(start.status, 200u) << start.body;
  const auto read = Post(R"({"id":"r","method":"getChannels"})");
  ASSERT_EQ(read.status, 200u);
  EXPECT_NE(read.body.find(R"("cuStatus":10,)"), std::string::npos) << read.body;
  // The sweep given as 0, 10, 0.5 microamperes reads back scaled by 1e-6 to 0, 0.00001 and 5e-7.
  // The writer spells 1e-5 as a plain decimal but 5e-7 with an exponent. After the start, cuStatus
  // reads 10.
  EXPECT_NE(read.body.find(R"("biasIStart":0,"biasIStop":0.00001,"biasIStep":5e-7})"), std::string::npos) << read.body;
}

TEST_F(ChannelDeviceApi, TheSecondSensorSwitchReachesTheDocumentAfterTheSaveDelay) {
  const std::string doc = h.ctx.Settings->GetFileName();
  const auto r = Post(R"({"id":"s","method":"setSecondSensorEnabled","params":{"value":true}})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","result":{"value":true},"id":"s"})");
  // The harness clock is advanced by hand and the file is read right after. At 2900 ms the
  // document is still empty; the next 100 ms, reaching 3000 ms, must trigger the save within
  // Advance.
  h.clock->Advance(2900ms);
  EXPECT_EQ(testsupport::ReadFile(doc), "");
  h.clock->Advance(100ms);
  const std::string saved = testsupport::ReadFile(doc);
  // The saved document puts a space after each colon, unlike the compact reply bytes.
  EXPECT_NE(saved.find(R"("secondSensor": true)"), std::string::npos) << saved;
}

}  // namespace
