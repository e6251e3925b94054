// Both bridge compressor kinds against a fake bridge: the one switch they
// use, the state read and its failures.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "autocool/devices/compressors/CNA11.hpp"
#include "autocool/devices/compressors/F20.hpp"
#include "support/FakeBridge.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeBridge;

using Factory = std::function<std::shared_ptr<autocool::Compressor>(std::uint16_t port)>;

// One table of both kinds, so every test runs the same checks on F20 and CNA11. A factory failure
// becomes nullptr, which ASSERT_TRUE(c) then catches.
std::vector<std::pair<const char*, Factory>> Kinds() {
  return {
      {"F20",
       [](std::uint16_t port) -> std::shared_ptr<autocool::Compressor> {
         auto c = compressors::NewF20("127.0.0.1", port, 2s);
         return c.Ok() ? std::shared_ptr<autocool::Compressor>(*c) : nullptr;
       }},
      {"CNA11",
       [](std::uint16_t port) -> std::shared_ptr<autocool::Compressor> {
         auto c = compressors::NewCNA11("127.0.0.1", port, 2s);
         return c.Ok() ? std::shared_ptr<autocool::Compressor>(*c) : nullptr;
       }},
  };
}

class BridgeCompressorTest : public ::testing::Test {
 protected:
  // The HTTP transport is set up once for the whole suite, before any bridge client is created.
  static void SetUpTestSuite() { autocool::devices::helpers::InitHttpTransport(); }
};

TEST_F(BridgeCompressorTest, SwitchSendsOnePostWithTheActionWord) {
  for (const auto& [kind, make] : Kinds()) {
    SCOPED_TRACE(kind);
    // Each kind gets a fresh bridge, so request lines from one kind never reach the other kind's
    // expectations.
    FakeBridge bridge;
    auto c = make(bridge.Port());
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->SetCompressorState(true));
    // After the turn_on POST, the fake bridge records switch/compressor as on.
    EXPECT_EQ(bridge.Switch("switch/compressor"), true);
    EXPECT_FALSE(c->SetCompressorState(false));
    EXPECT_EQ(bridge.Lines(),
              (std::vector<std::string>{"POST /switch/compressor/turn_on", "POST /switch/compressor/turn_off"}));
    EXPECT_FALSE(c->Complete());
    // The count staying at 2 shows that Complete sends nothing.
    EXPECT_EQ(bridge.Lines().size(), 2u);  // Complete makes no request
  }
}

TEST_F(BridgeCompressorTest, StateReadAndItsFailures) {
  // Key matching ignores case and text after the JSON object is ignored. A non-bool or missing
  // value gives false with a parse error. Any status other than 200 is an error even when the body
  // is valid: 500 with {"value": true} still reads false.
  struct Case {
    int status;
    const char* body;
    bool on;
    const char* error;  // "" for none
  } cases[] = {
      {200, R"({"value": true})", true, ""},
      {200, R"({"value": false})", false, ""},
      {200, R"({"VALUE": true} junk)", true, ""},
      {200, R"({"value": 1})", false, "could not parse value to bool"},
      {200, R"({"value": null})", false, "could not parse value to bool"},
      {200, R"({})", false, "could not parse value to bool"},
      {204, "", false, "received status code 204"},
      {500, R"({"value": true})", false, "received status code 500"},
  };
  for (const auto& [kind, make] : Kinds()) {
    FakeBridge bridge;
    auto c = make(bridge.Port());
    ASSERT_TRUE(c);
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(kind) + " " + k.body);
      // Re-scripting the GET reply before each read lets one client walk through every case in
      // turn.
      bridge.Script("GET /switch/compressor", {k.status, k.body});
      const autocool::Reading<bool> r = c->GetCompressorState();
      EXPECT_EQ(r.Value, k.on);
      EXPECT_EQ(r.Err.Text(), k.error);
    }
    // A non-200 reply to the POST comes back as the error of SetCompressorState.
    bridge.Script("POST /switch/compressor/turn_off", {500, ""});
    EXPECT_EQ(c->SetCompressorState(false).Text(), "received status code 500");
  }
}

TEST_F(BridgeCompressorTest, HostNameIsRefused) {
  // Host names and empty addresses are refused at construction, before any request is made.
  auto f = compressors::NewF20("compressor.local", 80);
  ASSERT_FALSE(f.Ok());
  EXPECT_EQ(f.Err().Text(), "invalid IP address: \"compressor.local\"");
  EXPECT_FALSE(compressors::NewCNA11("", 80).Ok());
}

}  // namespace
