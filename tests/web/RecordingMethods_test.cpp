/*
 * Table-driven tests for the recording methods. Each row looks up a method by name in the web
 * method table and calls it directly with params parsed from its JSON text. The context holds a
 * fake recorder whose running flag the row sets before the call. The encoded result, the error
 * code and the error data are each compared with the row, and no call may hand back hooks. A
 * separate test calls "setRecord" with a default context that has no recorder in it.
 */
#include <gtest/gtest.h>

#include <memory>

#include "helpers/Json.hpp"
#include "shared/AppContext.hpp"
#include "support/FakeDataRecorder.hpp"
#include "web/MethodTable.hpp"

namespace {

// Turns a result into text for comparison. If encoding fails, the error text is returned in angle
// brackets, so the failure shows up in the mismatch message instead of stopping the test.
std::string Text(const rpc::Value& v) {
  auto t = helpers::json::Encode(v);
  return t ? *t : "<" + t.Err().Text() + ">";
}

// The result and the error are checked independently. A row may therefore expect a result, an
// error, or both, as "ValueNotABoolean" and "ParamsNotAnObject" do.
struct Case {
  const char* name;
  const char* method;
  const char* params;  // nullptr: absent
  // Written into the fake recorder's running flag before the method runs.
  bool runningBefore;
  const char* result;  // nullptr: none
  int code;            // 0: no error
  // Compared only when code is nonzero, and even then nullptr skips the data check.
  const char* data;    // the error's data, or nullptr
};

class SetRecordTest : public ::testing::TestWithParam<Case> {};

TEST_P(SetRecordTest, Table) {
  const Case& c = GetParam();
  shared::AppContext ctx;
  auto rec = std::make_shared<testsupport::FakeDataRecorder>();
  rec->running = c.runningBefore;
  ctx.Recorder = rec;
  std::optional<helpers::json::Value> params;
  // The parsed value is dereferenced without a check, so every params text in the table must be
  // valid JSON. A null pointer leaves params empty, which is how "AbsentParams" reaches the method
  // with nothing.
  if (c.params) params = *helpers::json::Parse(c.params);
  const auto& table = web::MethodTable();
  const auto it = table.find(c.method);
  // Stops the row at once if the name is not registered, so the rows using "setRecording" also
  // prove that this spelling exists beside "setRecord".
  ASSERT_NE(it, table.end());
  const web::MethodOutcome out = it->second(params, ctx);
  if (c.result) {
    ASSERT_TRUE(out.Result);
    EXPECT_EQ(Text(*out.Result), c.result);
  } else {
    EXPECT_FALSE(out.Result);
  }
  if (c.code) {
    ASSERT_TRUE(out.Error);
    EXPECT_EQ(out.Error->Code, c.code);
    if (c.data) {
      ASSERT_TRUE(out.Error->Data);
      EXPECT_EQ(*out.Error->Data, c.data);
    }
  } else {
    EXPECT_FALSE(out.Error);
  }
  // No recording method is expected to return hooks, whatever the outcome.
  EXPECT_FALSE(out.Hooks);
}

// Each instance is named after its row, so row names must stay unique and be valid test
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    Recording, SetRecordTest,
    ::testing::Values(
        Case{"StartRecording", "setRecording", R"({"value": true})", false, R"({"value":true})", 0, nullptr},
        Case{"StopRecord", "setRecord", R"({"value": false})", true, R"({"value":false})", 0, nullptr},
        Case{"MissingValueStops", "setRecord", "{}", true, R"({"value":false})", 0, nullptr},
        Case{"AnyCaseOfTheName", "setRecord", R"({"VALUE": true})", false, R"({"value":true})", 0, nullptr},
        Case{"AbsentParams", "setRecord", nullptr, true, nullptr, -32602, nullptr},
        Case{"ValueNotABoolean", "setRecording", R"({"value": "yes"})", true, "true", -32602, nullptr},
        Case{"ParamsNotAnObject", "setRecord", "[true]", false, "false", -32602,
             "json: cannot decode array into object"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SetRecord, WithoutARecorderAnswersNotRunning) {
  shared::AppContext ctx;
  // The context's Recorder is never set here, yet a request for true still answers with value
  // false.
  const web::MethodOutcome out = web::MethodTable().at("setRecord")(*helpers::json::Parse(R"({"value":true})"), ctx);
  ASSERT_TRUE(out.Result);
  EXPECT_EQ(Text(*out.Result), R"({"value":false})");
}

}  // namespace
