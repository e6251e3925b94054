#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "helpers/Error.hpp"
#include "helpers/Json.hpp"

namespace rpc {

// The error object of a JSON-RPC reply. Data, when present, is the text of
// the failure that caused it.
struct Error {
  std::int64_t Code = 0;
  std::string Message;
  std::optional<std::string> Data;
  // Never sent: the cause's text when the system made it (a file, a device,
  // a fixed refusal), which tells this failure apart from others of its
  // code in the log; empty when the cause echoes what a caller sent (a
  // value, a name), so that varying it cannot make lines of its own.
  std::string FixedCause = {};

  // The object as the reply carries it: with data, the message becomes
  // message + ": " + data; without, it stays as it is.
  Error Composed() const;

  // The members a reply carries.
  bool operator==(const Error& o) const { return Code == o.Code && Message == o.Message && Data == o.Data; }
};

void WriteValue(helpers::json::Writer& w, const Error& v);

// A predefined error object: fixed at build time, shared by every request.
// Handlers answer with it as it stands or with a cause.
struct ErrorDef {
  std::int64_t Code;
  std::string_view Message;

  // The object as it stands, without data.
  Error Plain() const { return Error{Code, std::string(Message), std::nullopt}; }
  operator Error() const { return Plain(); }  // NOLINT(google-explicit-constructor)
  // The predefined code and message with the cause's text as data, for a
  // cause that may carry what the caller sent (a decoder's or a check's text).
  Error WithCause(const helpers::Error& cause) const { return WithCause(cause.Text()); }
  Error WithCause(std::string causeText) const { return Error{Code, std::string(Message), std::move(causeText)}; }
  // The same for a cause the system made, whose text also tells the failure
  // apart in the log.
  Error WithSystemCause(const helpers::Error& cause) const { return WithSystemCause(cause.Text()); }
  Error WithSystemCause(std::string causeText) const {
    Error e = WithCause(std::move(causeText));
    e.FixedCause = *e.Data;
    return e;
  }
};

// Code -32603 with the cause's text as the message and no data; the cause is
// the system's own refusal.
Error CauseAsMessage(const helpers::Error& cause);

inline constexpr ErrorDef ErrParseError{-32700, "Parse Error"};
inline constexpr ErrorDef ErrInvalidRequest{-32600, "Invalid Request"};
inline constexpr ErrorDef ErrMethodNotFound{-32601, "Method Not Found"};
inline constexpr ErrorDef ErrInvalidParams{-32602, "Invalid Params"};
inline constexpr ErrorDef ErrInternalError{-32603, "Internal Error"};
inline constexpr ErrorDef ErrServerError{-32000, "Server Error"};
inline constexpr ErrorDef ErrSettingsValidationFailed{-32101, "Settings Validation Failed"};
inline constexpr ErrorDef ErrImportValidationFailed{-32102, "Import Validation Failed"};
inline constexpr ErrorDef ErrConfigurationBackupFailed{-32111, "Configuration Backup Failed"};
inline constexpr ErrorDef ErrConfigurationRestoreFailed{-32112, "Configuration Restore Failed"};
inline constexpr ErrorDef ErrConfigurationDeleteFailed{-32113, "Configuration Delete Failed"};
inline constexpr ErrorDef ErrDiskInformationUnavailable{-32121, "Disk Information Unavailable"};
inline constexpr ErrorDef ErrNetworkConfigurationFailed{-32122, "Network Configuration Failed"};
inline constexpr ErrorDef ErrNetworkInterfaceNotFound{-32123, "Network Interface Not Found"};
inline constexpr ErrorDef ErrTimezoneUpdateFailed{-32131, "Timezone Update Failed"};
inline constexpr ErrorDef ErrInvalidSerialNumberParameter{-32141, "Invalid Serial Number Parameter"};
inline constexpr ErrorDef ErrInvalidLogRequestParameters{-32142, "Invalid Log Request Parameters"};
inline constexpr ErrorDef ErrInvalidTemperatureCalibrationData{-32143, "Invalid Temperature Calibration Data"};
inline constexpr ErrorDef ErrInvalidSensorEnableParameter{-32144, "Invalid Sensor Enable Parameter"};
inline constexpr ErrorDef ErrInvalidChannelRanksOrValueStructure{-32145, "Invalid Channel Ranks or Value Structure"};
inline constexpr ErrorDef ErrDebugLogMissingChannelRank{-32146, "Debug Log Missing Channel Rank"};
inline constexpr ErrorDef ErrInvalidChannelValueType{-32151, "Invalid Channel Value Type"};
inline constexpr ErrorDef ErrMCUControlOperationFailed{-32161, "MCU Control Operation Failed"};
inline constexpr ErrorDef ErrIVSweepMissingRequiredParameter{-32171, "IV Sweep Missing Required Parameter"};
inline constexpr ErrorDef ErrIVSweepChannelRankNotFound{-32172, "IV Sweep Channel Rank Not Found"};

// All predefined error objects, in the order above.
inline constexpr std::array<ErrorDef, 25> kPredefinedErrors{
    ErrParseError,
    ErrInvalidRequest,
    ErrMethodNotFound,
    ErrInvalidParams,
    ErrInternalError,
    ErrServerError,
    ErrSettingsValidationFailed,
    ErrImportValidationFailed,
    ErrConfigurationBackupFailed,
    ErrConfigurationRestoreFailed,
    ErrConfigurationDeleteFailed,
    ErrDiskInformationUnavailable,
    ErrNetworkConfigurationFailed,
    ErrNetworkInterfaceNotFound,
    ErrTimezoneUpdateFailed,
    ErrInvalidSerialNumberParameter,
    ErrInvalidLogRequestParameters,
    ErrInvalidTemperatureCalibrationData,
    ErrInvalidSensorEnableParameter,
    ErrInvalidChannelRanksOrValueStructure,
    ErrDebugLogMissingChannelRank,
    ErrInvalidChannelValueType,
    ErrMCUControlOperationFailed,
    ErrIVSweepMissingRequiredParameter,
    ErrIVSweepChannelRankNotFound,
};

}  // namespace rpc
