#pragma once

// The controller's WAN address and MAC address, read and changed through the
// operating system's own tools (uci, ubus, jsonfilter, the network service
// script), always through a helpers::CommandRunner. No state is kept here.
//
// Outside text never reaches a command as it came: addresses are parsed as
// IPv4 and written back from their parsed value, inside single quotes.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/CommandRunner.hpp"
#include "helpers/Error.hpp"
#include "helpers/Json.hpp"

namespace networking {

// The parameters of a change: "dhcp", "address" (CIDR), "gateway".
struct SetNetworkRequest {
  bool DHCP = false;
  std::string IP;
  std::string Gateway;
};

// The current settings: "name", "address", "gateway", "mac", "dhcp".
struct GetNetworkRequest {
  std::string Name;
  std::string IP;
  std::string Gateway;
  std::string MAC;
  bool DHCP = false;
};

// One entry of the WAN status's "ipv4-address" list.
struct IPv4Data {
  std::string Address;
  std::uint32_t Mask = 0;
};

// One entry of the WAN status's "route" list.
struct Route {
  std::string Target;
  std::uint32_t Mask = 0;
  std::string NextHop;
  std::string Source;
};

// The members of the WAN status that are read; the others are ignored.
struct WanInterfaceData {
  std::string Proto;
  std::vector<IPv4Data> IPData;
  std::vector<networking::Route> Route;
};

// Installation values: the resolvers written to the LAN's "dns" option by a
// static change, and the controller's fixed local address, which the reader
// skips when it appears on the WAN with prefix length 24.
inline constexpr std::string_view kDnsServers = "1.1.1.1 8.8.8.8";
inline constexpr std::string_view kLocalAddress = "192.168.1.1";

// Bounds on the tools: a reload of the network service takes a few seconds,
// a status query less than one.
inline constexpr std::chrono::milliseconds kChangeTimeout = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kQueryTimeout = std::chrono::seconds(15);

// An IPv4 address with its prefix length, parsed from CIDR text.
struct ParsedCIDR {
  std::string Address;  // canonical dotted quad, re-formatted from the parsed bytes
  int Prefix = 0;       // 0..32
};

// Parses "a.b.c.d/n" (four decimal octets without leading zeros, n 0..32).
// Text that is no CIDR address fails with "invalid CIDR address: <text>"; an
// IPv6 CIDR address fails with "invalid ipv4 address".
helpers::Result<ParsedCIDR> parseIP(std::string_view cidr);
// Parses an IPv4 address (or its IPv4-mapped IPv6 form) and returns its
// canonical dotted quad; anything else fails with "invalid ipv4 address".
helpers::Result<std::string> parseGW(std::string_view gateway);

// Decodes the raw parameters and applies them: DHCP, or a static address with
// its gateway. Waits for the tools; their output is logged on success.
helpers::Error SetNetworkSettings(helpers::CommandRunner& runner, const helpers::json::Value& params);
helpers::Error SetNetworkSettings(helpers::CommandRunner& runner, std::string_view paramsJson);
// Reads the WAN status, the default gateway, the WAN address and the MAC address.
helpers::Result<GetNetworkRequest> GetNetworkSettings(helpers::CommandRunner& runner);
// Runs the WAN status query and decodes its output.
helpers::Result<WanInterfaceData> GetNetworkData(helpers::CommandRunner& runner);
// Runs the MAC address query; its output is returned unchanged.
helpers::Result<std::string> GetMAC(helpers::CommandRunner& runner);

// JSON forms (members in declared order).
void WriteValue(helpers::json::Writer& w, const SetNetworkRequest& v);
void WriteValue(helpers::json::Writer& w, const GetNetworkRequest& v);
void WriteValue(helpers::json::Writer& w, const IPv4Data& v);
void WriteValue(helpers::json::Writer& w, const Route& v);
void WriteValue(helpers::json::Writer& w, const WanInterfaceData& v);
helpers::Error Decode(const helpers::json::Value& v, SetNetworkRequest& out);
helpers::Error Decode(const helpers::json::Value& v, GetNetworkRequest& out);
helpers::Error Decode(const helpers::json::Value& v, IPv4Data& out);
helpers::Error Decode(const helpers::json::Value& v, Route& out);
helpers::Error Decode(const helpers::json::Value& v, WanInterfaceData& out);

}  // namespace networking
