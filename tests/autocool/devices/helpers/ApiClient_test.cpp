// The device-bridge client against a fake bridge on loopback: addresses,
// request forms, reply decoding, status failures and the bounds on a reply
// (time, size).

#include "autocool/devices/helpers/ApiClient.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <algorithm>

#include <chrono>
#include <string>

#include "support/FakeBridge.hpp"

namespace {

using namespace std::chrono_literals;
using autocool::devices::helpers::ApiClient;
using autocool::devices::helpers::NewApiClient;
using testsupport::FakeBridge;

// Each test gets its own FakeBridge on a loopback port, and Client builds a client aimed at that
// port. Tests that only check addresses or values use plain TEST and never create a bridge.
class ApiClientTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of this suite, so every client these tests build is created
  // after InitHttpTransport.
  static void SetUpTestSuite() { autocool::devices::helpers::InitHttpTransport(); }

  // The default limit is 2 s. Tests that expect a failure pass a shorter one, such as 300ms, so
  // that they end quickly.
  ApiClient Client(std::chrono::milliseconds timeout = 2s) {
    auto c = NewApiClient("127.0.0.1", bridge.Port(), timeout);
    EXPECT_TRUE(c.Ok());
    return *c;
  }

  FakeBridge bridge;
};

TEST(ApiClientAddress, BaseAddressFromNumericAddressesOnly) {
  struct Case {
    const char* address;
    std::int64_t port;
    const char* url;    // expected base address
    const char* error;  // or the expected failure
  } cases[] = {
      {"192.168.1.50", 80, "http://192.168.1.50:80", nullptr},
      {"::1", 8080, "http://[::1]:8080", nullptr},
      {"localhost", 80, nullptr, "invalid IP address: \"localhost\""},
      {"", 80, nullptr, "invalid IP address: \"\""},
      {"10.0.0.1:80", 80, nullptr, "invalid IP address: \"10.0.0.1:80\""},
      {"10.0.0.1", 0, nullptr, "invalid port: 0"},
      {"10.0.0.1", 65536, nullptr, "invalid port: 65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto client = NewApiClient(c.address, c.port);
    if (c.url) {
      ASSERT_TRUE(client.Ok()) << client.Err().Text();
      EXPECT_EQ(client->URL(), c.url);
    } else {
      ASSERT_FALSE(client.Ok());
      EXPECT_EQ(client.Err().Text(), c.error);
    }
  }
}

// Get decodes only the first JSON value of the body and takes its "value" key, whatever its case
// ("VALUE", "Value"). Trailing text or a second object is ignored. An object without the key and a
// bare null both give null. An array, an empty body or text that is not JSON fails.
TEST_F(ApiClientTest, GetDecodesTheFirstJsonValue) {
  struct Case {
    const char* body;
    const char* value;  // the value written back as JSON, or
    const char* error;  // the start of the failure text
  } cases[] = {
      {R"({"value": true})", "true", nullptr},
      {R"({"VALUE": 12.5, "state": "ON"})", "12.5", nullptr},
      {R"({"Value": false})", "false", nullptr},
      {R"({"value": 1} trailing junk)", "1", nullptr},
      {R"({"value": 2}{"value": 3})", "2", nullptr},
      {R"({})", "null", nullptr},
      {"null", "null", nullptr},
      {"not json", nullptr, "json: invalid document"},
      {"[true]", nullptr, "json: cannot decode array"},
      {"", nullptr, "json: invalid document"},
  };
  const ApiClient client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each pass scripts the same request line with that case's body just before the call.
    bridge.Script("GET /sensor/x", {200, c.body});
    auto v = client.Get("sensor/x");
    if (c.value) {
      ASSERT_TRUE(v.Ok()) << v.Err().Text();
      // The value is encoded back to JSON text so that every kind compares as a string; for
      // example, 12.5 decodes and writes back as "12.5".
      EXPECT_EQ(*helpers::json::Encode(*v), c.value);
    } else {
      ASSERT_FALSE(v.Ok());
      // rfind(prefix, 0) == 0 is a starts-with test, so only the start of the failure text is
      // fixed.
      EXPECT_EQ(v.Err().Text().rfind(c.error, 0), 0u) << v.Err().Text();
    }
  }
}

// Post(path, action) sends "POST /path/action" with the action appended exactly as given, query
// string included. Get sends "GET /path". Neither request has a body.
TEST_F(ApiClientTest, RequestsAreExactlyThePathAndNoBody) {
  const ApiClient client = Client();
  bridge.SetValue("sensor/speed", "3");
  ASSERT_FALSE(client.Post("switch/compressor", "turn_on"));
  ASSERT_FALSE(client.Post("number/backing_pump", "set?value=2400"));
  ASSERT_TRUE(client.Get("sensor/speed").Ok());
  EXPECT_EQ(bridge.Lines(),
            (std::vector<std::string>{"POST /switch/compressor/turn_on", "POST /number/backing_pump/set?value=2400",
                                      "GET /sensor/speed"}));
  for (const auto& r : bridge.Requests()) EXPECT_EQ(r.body, "") << r.target;
  // The bridge took 2400 from the query string, which shows that "?value=2400" reached it intact.
  EXPECT_EQ(bridge.SetPoint("number/backing_pump"), "2400");

  // No header beyond what HTTP/1.1 needs: the host, and a POST's empty length
  // (a strict bridge may refuse an "Accept" or a form's "Content-Type").
  const std::string host = "Host: 127.0.0.1:" + std::to_string(bridge.Port());
  // The lists are compared after sorting, and "Content-Length" sorts before "Host". Both POSTs
  // carry the two headers, and the GET carries only Host.
  const std::vector<std::vector<std::string>> want = {{"Content-Length: 0", host}, {"Content-Length: 0", host}, {host}};
  const auto requests = bridge.Requests();
  ASSERT_EQ(requests.size(), want.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    std::vector<std::string> got;
    // This splits the raw header block on CRLF. When no CRLF is left, find returns npos and min
    // clamps end to the size, so the last header is still taken. at then passes the size and the
    // loop ends. An empty block yields no entries.
    for (std::size_t at = 0; at < requests[i].headers.size();) {
      const std::size_t end = std::min(requests[i].headers.find("\r\n", at), requests[i].headers.size());
      got.push_back(requests[i].headers.substr(at, end - at));
      at = end + 2;
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want[i]) << requests[i].method << " " << requests[i].target;
  }
}

// Every status but 200 fails both calls with exactly "received status code N", including 204 and
// the 301 redirect. With two lines logged per status, no second request was made.
TEST_F(ApiClientTest, AnyStatusButOkIsAFailure) {
  const ApiClient client = Client();
  for (const int status : {204, 301, 404, 500}) {
    SCOPED_TRACE(status);
    // The log is cleared on each pass so that the count of 2 covers only this status.
    bridge.ClearLog();
    bridge.Script("POST /switch/valve/turn_on", {status, R"({"value": true})"});
    bridge.Script("GET /switch/valve", {status, R"({"value": true})"});
    const std::string want = "received status code " + std::to_string(status);
    const helpers::Error post = client.Post("switch/valve", "turn_on");
    EXPECT_EQ(post.Text(), want);
    auto get = client.Get("switch/valve");
    ASSERT_FALSE(get.Ok());
    EXPECT_EQ(get.Err().Text(), want);
    EXPECT_EQ(bridge.Lines().size(), 2u);  // a redirect is not followed
  }
}

// All three variables point at port 9 on loopback. The call still succeeds against the bridge, so
// the client connects directly. The variables are removed right after that one call.
TEST_F(ApiClientTest, ProxyVariablesOfTheEnvironmentAreIgnored) {
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  const ApiClient client = Client();
  const helpers::Error err = client.Post("switch/turbo", "turn_off");
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  EXPECT_FALSE(err) << err.Text();
  // The bridge switched turbo off, which proves the POST reached it and not the proxy address.
  EXPECT_EQ(bridge.Switch("switch/turbo"), false);
}

// The fourth Reply field sets the reply size. 60 * 1024 = 61440 stays under 65536 and decodes. 10
// MiB fails with the cap in its text. A POST succeeds at any reply size.
TEST_F(ApiClientTest, ReplyBodyIsCapped) {
  const ApiClient client = Client();
  // Just under the cap: read and decoded.
  bridge.Script("GET /sensor/a", {200, R"({"value": 7})", FakeBridge::Reply::Mode::Normal, 60 * 1024});
  auto small = client.Get("sensor/a");
  ASSERT_TRUE(small.Ok()) << small.Err().Text();
  // 10 MB: refused without reading it all.
  bridge.Script("GET /sensor/b", {200, R"({"value": 7})", FakeBridge::Reply::Mode::Normal, 10 * 1024 * 1024});
  auto big = client.Get("sensor/b");
  ASSERT_FALSE(big.Ok());
  EXPECT_NE(big.Err().Text().find("reply body larger than 65536 bytes"), std::string::npos) << big.Err().Text();
  // A POST reply's body is never read, whatever its size.
  bridge.Script("POST /switch/x/turn_on", {200, "", FakeBridge::Reply::Mode::Normal, 10 * 1024 * 1024});
  EXPECT_FALSE(client.Post("switch/x", "turn_on"));
}

// The client is built without a timeout argument, so the default applies. The bounds allow 100 ms
// below 5 s and 3 s above it. The failure text begins with the method, the full URL and ": ".
TEST_F(ApiClientTest, SlowDripIsCutAtTheDefaultTimeOut) {
  auto client = NewApiClient("127.0.0.1", bridge.Port());  // the product's 5 s
  ASSERT_TRUE(client.Ok());
  bridge.Script("GET /sensor/pressure", {200, R"({"value": 1})", FakeBridge::Reply::Mode::Drip});
  const auto start = std::chrono::steady_clock::now();
  auto v = client->Get("sensor/pressure");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(v.Ok());
  EXPECT_EQ(v.Err().Text().rfind("GET http://127.0.0.1:" + std::to_string(bridge.Port()) + "/sensor/pressure: ", 0), 0u)
      << v.Err().Text();
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
}

// With a 300 ms limit, a peer that never answers makes Post fail within 3 s.
TEST_F(ApiClientTest, SilentPeerAndRefusedConnectionFail) {
  const ApiClient client = Client(300ms);
  bridge.Script("POST /switch/valve/turn_on", {200, "", FakeBridge::Reply::Mode::Silent});
  const auto start = std::chrono::steady_clock::now();
  const helpers::Error silent = client.Post("switch/valve", "turn_on");
  EXPECT_TRUE(silent);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // Taking the port of a bridge destroyed at the end of the block means nothing listens there, so
  // the connection is refused.
  int port = 0;
  {
    FakeBridge gone;
    port = gone.Port();
  }
  auto refused = NewApiClient("127.0.0.1", port, 300ms);
  ASSERT_TRUE(refused.Ok());
  auto v = refused->Get("sensor/speed");
  ASSERT_FALSE(v.Ok());
  // Own() is only the method and URL. Text(), as the drip test shows, appends ": " and the cause
  // after it.
  EXPECT_EQ(v.Err().Own(), "GET http://127.0.0.1:" + std::to_string(port) + "/sensor/speed");
}

// ValueToBool takes only JSON booleans, and ValueToFloat takes only numbers. A number is not a
// bool and a bool is not a float. The string "1" and null fail both, each with its fixed text.
TEST(ApiClientValues, BoolAndFloatChecks) {
  using autocool::devices::helpers::ValueToBool;
  using autocool::devices::helpers::ValueToFloat;
  struct Case {
    const char* json;
    std::optional<bool> b;
    std::optional<double> f;
  } cases[] = {
      {"true", true, std::nullopt}, {"false", false, std::nullopt},       {"1", std::nullopt, 1.0},
      {"-2.5", std::nullopt, -2.5}, {"null", std::nullopt, std::nullopt}, {"\"1\"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = helpers::json::Parse(c.json);
    ASSERT_TRUE(v.Ok());
    auto b = ValueToBool(*v);
    if (c.b) {
      EXPECT_EQ(*b, *c.b);
    } else {
      EXPECT_EQ(b.Err().Text(), "could not parse value to bool");
    }
    auto f = ValueToFloat(*v);
    if (c.f) {
      EXPECT_EQ(*f, *c.f);
    } else {
      EXPECT_EQ(f.Err().Text(), "could not parse value to float");
    }
  }
}

}  // namespace
