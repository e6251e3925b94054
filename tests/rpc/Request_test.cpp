/*
 * Checks that rpc::DecodeRequest turns a JSON body into a Request, or refuses it, and that
 * accepted requests write back as JSON. A table of bodies gives the fields each should yield. A
 * second test fixes the written member order. A seeded random run feeds token sequences to the
 * decoder. Params and ID are optional values checked by re-encoding them, which tests both their
 * presence and the JSON they hold.
 */
#include "rpc/Request.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "helpers/Json.hpp"

namespace {

// Encodes any value with the helper codec. A failed encode is recorded as a test failure and
// yields an empty string, so the caller's comparison fails too instead of reading an error as a
// value.
std::string Json(const auto& v) {
  auto r = helpers::json::Encode(v);
  EXPECT_TRUE(r.Ok()) << r.Err().Text();
  return r.Ok() ? *r : std::string();
}

TEST(RpcRequest, Decoding) {
  struct Case {
    const char* body;
    bool ok;
    // These defaults let refusing cases list only the body and false.
    const char* jsonrpc = "";
    const char* method = "";
    const char* params = nullptr;  // nullptr: absent
    const char* id = nullptr;      // nullptr: absent; else its JSON form
  };
  // The cases show several rules. Keys match without regard to case, and a repeated key keeps its
  // last value. An id or params of JSON null counts as absent, and unknown keys are ignored.
  // Params keep their source text, so key order and 2.50 stay as given. A non-string id refuses
  // the whole body, even when it comes after a string id.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","method":"getSettings","id":"1"})", true, "2.0", "getSettings", nullptr, R"("1")"},
      {R"({"jsonrpc":"1.0","method":"m","id":"-0.5e-3"})", true, "1.0", "m", nullptr, R"("-0.5e-3")"},
      {R"({"method":"m","id":null})", true, "", "m", nullptr, nullptr},
      {R"({"method":"m","id":""})", true, "", "m", nullptr, R"("")"},
      {R"({"id":"1"})", true, "", "", nullptr, R"("1")"},
      {R"({"method":"m","params":{"b":1,"a":[1,2.50]}})", true, "", "m", R"({"b":1,"a":[1,2.50]})", nullptr},
      {R"({"method":"m","params":null})", true, "", "m", nullptr, nullptr},
      {R"({"method":"m","params":[1,"x",null]})", true, "", "m", R"([1,"x",null])", nullptr},
      {R"({"method":"m","params":"text"})", true, "", "m", R"("text")", nullptr},
      {R"({"method":"m","params":0})", true, "", "m", "0", nullptr},
      {R"({"METHOD":"m","Id":"5","Params":true})", true, "", "m", "true", R"("5")"},
      {R"({"method":"a","method":"b","id":1,"id":"2"})", true, "", "b", nullptr, R"("2")"},
      // Only a text is an id: a number is not a request.
      {R"({"method":"m","id":7})", false},
      {R"({"method":"m","id":-0.5e-3})", false},
      {R"({"method":"m","id":"1","id":2})", false},
      {R"({"method":"m","unknown":{"x":1}})", true, "", "m", nullptr, nullptr},
      {R"({"method":"m","id":true})", false},
      {R"({"method":"m","id":[1]})", false},
      {R"({"method":"m","id":{}})", false},
      {R"({"method":5})", false},
      {R"({"jsonrpc":2,"method":"m"})", false},
      {R"([{"method":"m"}])", false},
      {R"("m")", false},
      {"null", false},
      {"", false},
      {"not json", false},
      {R"({"method":"m")", false},
      {R"({"method":"m"} x)", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto r = rpc::DecodeRequest(tc.body);
    // ASSERT returns from the whole test at the first mismatch, so the field checks below never
    // dereference a refused result.
    ASSERT_EQ(r.Ok(), tc.ok) << (r.Ok() ? "" : r.Err().Text());
    if (!tc.ok) continue;
    EXPECT_EQ(r->JSONRPC, tc.jsonrpc);
    EXPECT_EQ(r->Method, tc.method);
    // An expected nullptr means the optional must be empty.
    if (tc.params == nullptr) {
      EXPECT_FALSE(r->Params.has_value());
    } else {
      ASSERT_TRUE(r->Params.has_value());
      EXPECT_EQ(Json(*r->Params), tc.params);
    }
    if (tc.id == nullptr) {
      EXPECT_FALSE(r->ID.has_value());
    } else {
      ASSERT_TRUE(r->ID.has_value());
      EXPECT_EQ(Json(*r->ID), tc.id);
    }
  }
}

// Members are written as jsonrpc, method, params, id whatever their order in the body. A default
// Request writes an empty jsonrpc and leaves out the absent params and id.
TEST(RpcRequest, WrittenForm) {
  auto r = rpc::DecodeRequest(R"({"id":"3","params":[1],"method":"setSettings","jsonrpc":"2.0"})");
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(Json(*r), R"({"jsonrpc":"2.0","method":"setSettings","params":[1],"id":"3"})");
  rpc::Request bare;
  bare.Method = "x";
  EXPECT_EQ(Json(bare), R"({"jsonrpc":"","method":"x"})");
}

// Random documents into the decoder: it answers or refuses, never faults,
// and what it accepts writes back as JSON.
TEST(RpcRequest, Fuzz) {
  // Tokens mix structure and the member names the decoder reads with edge values: an escaped lone
  // surrogate, a raw 0xff byte and a number beyond double range.
  const std::vector<std::string> tokens = {"{",          "}",           "[",           "]", ",",      ":",    "\"id\"",
                                           "\"method\"", "\"params\"",  "\"jsonrpc\"", "1", "-2.5e9", "null", "true",
                                           "\"s\"",      "\"\\u00e9\"", "\"\\ud800\"", " ", "\xff",   "1e999"};
  // The fixed seed makes every run feed the same 20000 documents, so a failure can be reproduced.
  std::mt19937 rng(99);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Between 0 and 19 tokens, so the empty document is among the inputs.
    const int n = static_cast<int>(rng() % 20);
    for (int i = 0; i < n; ++i) text += tokens[rng() % tokens.size()];
    auto r = rpc::DecodeRequest(text);
    if (r.Ok()) {
      // Whatever the decoder keeps from such input must still encode.
      EXPECT_TRUE(helpers::json::Encode(*r).Ok()) << text;
    }
  }
}

}  // namespace
