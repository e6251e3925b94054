/*
 * Checks how Response and Stream are written as JSON and how ReplyTo builds a response from a
 * decoded Request. In every case shown, members come in the order jsonrpc, result, error, id, and
 * jsonrpc is "2.0". An unset id is written as "00000", and result and error are each written only
 * when set.
 */
#include "rpc/Response.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "helpers/Json.hpp"
#include "rpc/Stream.hpp"

namespace {

// Same encode helper as in the request tests: a failed encode fails the test and returns an empty
// string.
std::string Json(const auto& v) {
  auto r = helpers::json::Encode(v);
  EXPECT_TRUE(r.Ok()) << r.Err().Text();
  return r.Ok() ? *r : std::string();
}

// Decodes a body the case expects to be valid. On failure it records it and returns a default
// Request so the remaining cases still run.
rpc::Request Req(std::string_view body) {
  auto r = rpc::DecodeRequest(body);
  EXPECT_TRUE(r.Ok()) << body;
  return r.Ok() ? *r : rpc::Request{};
}

TEST(RpcResponse, Forms) {
  struct Case {
    const char* name;
    rpc::Response response;
    const char* json;
  };
  // Builds a Response by running a filler lambda on a default one, so each table entry sets only
  // the members it needs.
  auto with = [](auto fill) {
    rpc::Response r;
    fill(r);
    return r;
  };
  // Map keys are written sorted, so b,a becomes a,b. A result set to null is still written. Raw
  // text is reparsed and compacted. Float elements appear as 0.1 and 1e-7. A composed error's
  // message joins base text and cause, while data holds the cause alone.
  const std::vector<Case> cases = {
      {"neither result nor error", rpc::Response{}, R"({"jsonrpc":"2.0","id":"00000"})"},
      {"result record", with([](rpc::Response& r) {
         r.Result = rpc::Value::Of(std::map<std::string, int>{{"b", 1}, {"a", 2}});
         r.ID = rpc::RequestID::String("7");
       }),
       R"({"jsonrpc":"2.0","result":{"a":2,"b":1},"id":"7"})"},
      {"result null", with([](rpc::Response& r) { r.Result = rpc::Value(); }),
       R"({"jsonrpc":"2.0","result":null,"id":"00000"})"},
      {"result empty text", with([](rpc::Response& r) { r.Result = rpc::Value::Of(std::string()); }),
       R"({"jsonrpc":"2.0","result":"","id":"00000"})"},
      {"result and error", with([](rpc::Response& r) {
         r.Result = rpc::Value::Of(true);
         r.Error = rpc::ErrSettingsValidationFailed.WithCause(std::string("bad")).Composed();
       }),
       R"({"jsonrpc":"2.0","result":true,"error":{"code":-32101,"message":"Settings Validation Failed: bad","data":"bad"},"id":"00000"})"},
      {"error only", with([](rpc::Response& r) { r.Error = rpc::ErrMethodNotFound; }),
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method Not Found"},"id":"00000"})"},
      {"raw result", with([](rpc::Response& r) { r.Result = rpc::Value::Raw(R"({"x": [1, 2]})"); }),
       R"({"jsonrpc":"2.0","result":{"x":[1,2]},"id":"00000"})"},
      {"float32 result", with([](rpc::Response& r) {
         r.Result = rpc::Value::Of(std::vector<float>{0.1f, 1e-7f});
       }),
       R"({"jsonrpc":"2.0","result":[0.1,1e-7],"id":"00000"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Json(tc.response), tc.json);
  }
}

TEST(RpcResponse, EchoesTheRequestId) {
  struct Case {
    const char* body;
    const char* json;
  };
  const std::vector<Case> cases = {
      {R"({"method":"m","id":"abc"})", R"({"jsonrpc":"2.0","id":"abc"})"},
      {R"({"method":"m","id":""})", R"({"jsonrpc":"2.0","id":""})"},
      {R"({"method":"m","id":"a<b>&\"c\""})", R"({"jsonrpc":"2.0","id":"a\u003cb\u003e\u0026\"c\""})"},
      {R"({"method":"m","id":null})", R"({"jsonrpc":"2.0","id":"00000"})"},
      {R"({"method":"m"})", R"({"jsonrpc":"2.0","id":"00000"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    EXPECT_EQ(Json(rpc::ReplyTo(Req(tc.body))), tc.json);
  }
}

// A NaN cannot be written as JSON, so encoding the whole response reports failure rather than
// emitting text.
TEST(RpcResponse, NonFiniteResultFailsTheWrite) {
  rpc::Response r;
  r.Result = rpc::Value::Of(std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(helpers::json::Encode(r).Ok());
}

// A Stream carries no id. Params appear only once set, and & in their text is escaped as in
// responses.
TEST(RpcStream, Forms) {
  rpc::Stream s;
  s.Method = "stopRecording";
  EXPECT_EQ(Json(s), R"({"jsonrpc":"2.0","method":"stopRecording"})");
  s.Params = rpc::Value::Of(std::map<std::string, std::string>{{"reason", "disk & size"}});
  EXPECT_EQ(Json(s), R"({"jsonrpc":"2.0","method":"stopRecording","params":{"reason":"disk \u0026 size"}})");
}

}  // namespace
