/*
 * Tests the JSON-RPC error objects: the code and message of each predefined ErrorDef, the JSON
 * that helpers::json::Encode produces for plain errors and errors with a cause, and what Composed
 * changes. A plain error encodes as code and message only. A cause adds its text as data, and
 * Composed also appends the cause to the message after a colon.
 */
#include "rpc/Error.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "helpers/Json.hpp"

namespace {

// Returns an empty string when encoding fails, so the comparison that follows also fails after the
// EXPECT has recorded the error.
std::string Json(const rpc::Error& e) {
  auto r = helpers::json::Encode(e);
  EXPECT_TRUE(r.Ok());
  return r.Ok() ? *r : std::string();
}

TEST(RpcError, PredefinedObjects) {
  struct Case {
    rpc::ErrorDef def;
    std::int64_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {rpc::ErrParseError, -32700, "Parse Error"},
      {rpc::ErrInvalidRequest, -32600, "Invalid Request"},
      {rpc::ErrMethodNotFound, -32601, "Method Not Found"},
      {rpc::ErrInvalidParams, -32602, "Invalid Params"},
      {rpc::ErrInternalError, -32603, "Internal Error"},
      {rpc::ErrServerError, -32000, "Server Error"},
      {rpc::ErrSettingsValidationFailed, -32101, "Settings Validation Failed"},
      {rpc::ErrImportValidationFailed, -32102, "Import Validation Failed"},
      {rpc::ErrConfigurationBackupFailed, -32111, "Configuration Backup Failed"},
      {rpc::ErrConfigurationRestoreFailed, -32112, "Configuration Restore Failed"},
      {rpc::ErrConfigurationDeleteFailed, -32113, "Configuration Delete Failed"},
      {rpc::ErrDiskInformationUnavailable, -32121, "Disk Information Unavailable"},
      {rpc::ErrNetworkConfigurationFailed, -32122, "Network Configuration Failed"},
      {rpc::ErrNetworkInterfaceNotFound, -32123, "Network Interface Not Found"},
      {rpc::ErrTimezoneUpdateFailed, -32131, "Timezone Update Failed"},
      {rpc::ErrInvalidSerialNumberParameter, -32141, "Invalid Serial Number Parameter"},
      {rpc::ErrInvalidLogRequestParameters, -32142, "Invalid Log Request Parameters"},
      {rpc::ErrInvalidTemperatureCalibrationData, -32143, "Invalid Temperature Calibration Data"},
      {rpc::ErrInvalidSensorEnableParameter, -32144, "Invalid Sensor Enable Parameter"},
      {rpc::ErrInvalidChannelRanksOrValueStructure, -32145, "Invalid Channel Ranks or Value Structure"},
      {rpc::ErrDebugLogMissingChannelRank, -32146, "Debug Log Missing Channel Rank"},
      {rpc::ErrInvalidChannelValueType, -32151, "Invalid Channel Value Type"},
      {rpc::ErrMCUControlOperationFailed, -32161, "MCU Control Operation Failed"},
      {rpc::ErrIVSweepMissingRequiredParameter, -32171, "IV Sweep Missing Required Parameter"},
      {rpc::ErrIVSweepChannelRankNotFound, -32172, "IV Sweep Channel Rank Not Found"},
  };
  // Equal sizes plus matching codes at each index mean kPredefinedErrors lists exactly these
  // definitions, in this order.
  ASSERT_EQ(rpc::kPredefinedErrors.size(), cases.size());
  std::set<std::int64_t> codes;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& tc = cases[i];
    SCOPED_TRACE(tc.message);
    EXPECT_EQ(rpc::kPredefinedErrors[i].Code, tc.code);
    // Collecting the codes in a set and expecting 25 at the end proves that no two definitions
    // share a code.
    codes.insert(tc.def.Code);
    const std::string code = std::to_string(tc.code);

    const rpc::Error plain = tc.def;
    EXPECT_EQ(Json(plain), R"({"code":)" + code + R"(,"message":")" + tc.message + R"("})");
    // Composed leaves an error without a cause unchanged.
    EXPECT_EQ(Json(plain.Composed()), Json(plain));

    // The nested cause flattens to "disk: full", joined with ": ".
    const rpc::Error caused = tc.def.WithCause(helpers::Error("disk", helpers::Error("full")));
    EXPECT_EQ(Json(caused), R"({"code":)" + code + R"(,"message":")" + tc.message + R"(","data":"disk: full"})");
    // For example, code -32700 gives the message "Parse Error: disk: full" while data stays "disk:
    // full".
    EXPECT_EQ(Json(caused.Composed()),
              R"({"code":)" + code + R"(,"message":")" + tc.message + R"(: disk: full","data":"disk: full"})");
  }
  EXPECT_EQ(codes.size(), 25u);
}

TEST(RpcError, CauseAsMessage) {
  const rpc::Error e = rpc::CauseAsMessage(helpers::Error("compressor <offline>"));
  EXPECT_EQ(Json(e), R"({"code":-32603,"message":"compressor \u003coffline\u003e"})");
  // With no data field, Composed changes nothing.
  EXPECT_EQ(Json(e.Composed()), Json(e));
}

TEST(RpcError, EmptyCauseTextIsStillData) {
  const rpc::Error e = rpc::ErrInvalidParams.WithCause(std::string());
  // An empty cause still produces a data field, and Composed appends ": " with nothing after it.
  EXPECT_EQ(Json(e.Composed()), R"({"code":-32602,"message":"Invalid Params: ","data":""})");
}

}  // namespace
