#pragma once

// A small client of ADS over AMS/TCP: one TCP connection to a controller,
// requests framed with the AMS/TCP and AMS headers and matched to their
// replies by invoke id, so several requests may be under way at once.
// Variables are reached by symbol name: the symbol's type and size are
// looked up, a handle is taken, the value is read or written by handle and
// the handle released. Values are given and returned as text: BOOL/BIT as
// "1"/"0", integers in decimal, strings as they are.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/Error.hpp"

namespace autocool::devices::helpers {

struct AmsNetId {
  std::array<std::uint8_t, 6> Bytes{};
};
// Six decimal bytes separated by dots ("1.2.3.4.1.1"); anything else fails
// with "ads: invalid AMS Net ID \"<text>\"".
::helpers::Result<AmsNetId> ParseAmsNetId(std::string_view text);

struct AdsOptions {
  std::string Address;  // numeric IP address of the controller
  std::uint16_t TcpPort = 48898;
  AmsNetId Target;
  std::uint16_t TargetPort = 851;
  AmsNetId Source;
  std::uint16_t SourcePort = 10500;
  std::chrono::milliseconds ConnectTimeout{5000};
  std::chrono::milliseconds RequestTimeout{5000};
};

// The symbol entry of a variable, as far as this client uses it.
struct AdsSymbol {
  std::uint32_t Size = 0;
  std::uint32_t DataType = 0;  // ADS data type id
  std::string TypeName;
};

class AdsClient {
 public:
  // Opens the connection; fails with the transport's error or a time-out.
  static ::helpers::Result<std::shared_ptr<AdsClient>> Connect(const AdsOptions& options);
  ~AdsClient();
  AdsClient(const AdsClient&) = delete;
  AdsClient& operator=(const AdsClient&) = delete;

  // Ends the connection; requests under way fail. Idempotent.
  void Close();

  ::helpers::Result<std::string> ReadSymbol(std::string_view name);
  ::helpers::Error WriteSymbol(std::string_view name, std::string_view value);

  ::helpers::Result<AdsSymbol> SymbolInfo(std::string_view name);
  ::helpers::Result<std::uint32_t> GetHandle(std::string_view name);
  ::helpers::Result<std::vector<std::uint8_t>> ReadByHandle(std::uint32_t handle, std::uint32_t size);
  ::helpers::Error WriteByHandle(std::uint32_t handle, const std::vector<std::uint8_t>& data);
  ::helpers::Error ReleaseHandle(std::uint32_t handle);

  struct State;

 private:
  explicit AdsClient(std::shared_ptr<State> state) : st_(std::move(state)) {}
  // Sends one command and waits for the reply with its invoke id; returns
  // the reply's data after its ADS result code was checked.
  ::helpers::Result<std::vector<std::uint8_t>> request(std::uint16_t command, const std::vector<std::uint8_t>& data);

  std::shared_ptr<State> st_;
};

// Text of an ADS return code: "ads: error 0x710 (symbol not found)".
std::string AdsErrorText(std::uint32_t code);

// Value conversions by ADS data type (exposed for their edge cases).
::helpers::Result<std::string> AdsValueToText(const AdsSymbol& symbol, const std::vector<std::uint8_t>& data);
::helpers::Result<std::vector<std::uint8_t>> AdsTextToValue(const AdsSymbol& symbol, std::string_view text);

}  // namespace autocool::devices::helpers
