/*
 * Parses and checks the address text of a network change, builds the uci and service-script
 * commands from the parsed values, and runs them, along with the ubus status and MAC queries,
 * through a CommandRunner with the header's timeouts. SetNetworkSettings decodes the request, then
 * either runs the DHCP command or parses the address and gateway first, so no command runs on bad
 * input. GetNetworkSettings combines the decoded WAN status with the MAC query. Each WriteValue
 * and Decode pair uses the same keys, so a written value decodes back into the same struct.
 */
#include "helpers/networking/Network.hpp"

#include <algorithm>
#include <array>
#include <iostream>
#include <optional>

#include "helpers/Log.hpp"
#include "helpers/LogLimiter.hpp"

namespace networking {

namespace {

using helpers::Error;
using helpers::Result;

// Shared by parseIP's IPv6 branch and parseGW, so both report a non-IPv4 address with the same
// text.
const char* const kInvalidIPv4 = "invalid ipv4 address";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Value of one hex digit in either case, or -1 for any other character; ParseIPv6 tests for >= 0
// before using it.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly four decimal fields of 0..255, without signs, blanks or leading
// zeros (a leading zero reads as octal to some tools).
std::optional<std::array<std::uint8_t, 4>> ParseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t p = 0;
  // Each pass reads one field, and every field after the first must be preceded by a dot.
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (p >= s.size() || s[p] != '.') return std::nullopt;
      ++p;
    }
    const std::size_t start = p;
    int v = 0;
    while (p < s.size() && IsDigit(s[p]) && p - start < 3) v = v * 10 + (s[p++] - '0');
    const std::size_t len = p - start;
    // At most three digits are read, so v stays below 1000: "256" fails on the range, "01" on the
    // leading zero, and the empty field in "1..2.3" on the length.
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    if (p < s.size() && IsDigit(s[p])) return std::nullopt;  // a fourth digit
    out[static_cast<std::size_t>(field)] = static_cast<std::uint8_t>(v);
  }
  if (p != s.size()) return std::nullopt;
  return out;
}

// IPv6 text: groups of one to four hex digits, at most one "::", optionally a
// dotted quad in the last 32 bits; no zone.
std::optional<std::array<std::uint8_t, 16>> ParseIPv6(std::string_view s) {
  std::array<std::uint8_t, 16> ip{};
  // Byte offset where "::" stands, or -1 when there is none; the groups after it are moved right
  // at the end.
  int ellipsis = -1;
  std::size_t i = 0;  // bytes filled
  std::size_t p = 0;
  // A leading "::" is taken here because the loop only recognises "::" after a group; "::" alone
  // is all zeros.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    p = 2;
    if (p == s.size()) return ip;
  }
  while (i < 16) {
    std::size_t q = p;
    unsigned v = 0;
    while (q < s.size() && HexValue(s[q]) >= 0 && q - p < 5) v = v * 16 + static_cast<unsigned>(HexValue(s[q++]));
    // Up to five digits are read so that a fifth one is caught here; a group with no digits, as in
    // ":::", also fails.
    if (q == p || q - p > 4) return std::nullopt;
    if (q < s.size() && s[q] == '.') {
      // A dotted quad must fill the last four bytes: without "::" it must start at byte 12, with
      // "::" anywhere up to byte 12.
      if ((ellipsis < 0 && i != 12) || i > 12) return std::nullopt;
      // The digits just scanned belong to the quad, so it is parsed from the group's start to the
      // end of the text.
      auto v4 = ParseIPv4(s.substr(p));
      if (!v4) return std::nullopt;
      for (std::size_t k = 0; k < 4; ++k) ip[i + k] = (*v4)[k];
      i += 4;
      p = s.size();
      break;
    }
    ip[i] = static_cast<std::uint8_t>(v >> 8);
    ip[i + 1] = static_cast<std::uint8_t>(v & 0xff);
    i += 2;
    p = q;
    if (p == s.size()) break;
    if (s[p] != ':') return std::nullopt;
    ++p;
    // A single trailing colon, as in "1:", fails.
    if (p == s.size()) return std::nullopt;
    if (s[p] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(i);
      ++p;
      if (p == s.size()) break;
    }
  }
  if (p != s.size()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    const std::size_t e = static_cast<std::size_t>(ellipsis);
    const std::size_t shift = 16 - i;
    // Example "1::2": bytes 0..3 hold 00 01 00 02, ellipsis is 2 and shift is 12, so bytes 2..3
    // move to 14..15 and bytes 2..13 become zero. Copying from the top down keeps moved bytes from
    // overwriting ones not yet moved.
    for (std::size_t k = i; k-- > e;) ip[k + shift] = ip[k];
    for (std::size_t k = e; k < e + shift; ++k) ip[k] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return ip;
}

std::string FormatIPv4(const std::array<std::uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

// Switches the WAN to DHCP, commits and reloads the network service; it takes no outside input.
std::string DhcpCommand() {
  return "uci set network.wan.proto='dhcp' && uci commit network && /etc/init.d/network reload";
}

// Every value placed here is re-formatted from its parsed form (dotted
// quads and a decimal prefix length), so the quotes cannot be broken out of.
std::string StaticCommand(const std::string& address, int prefix, const std::string& gateway) {
  // The prefix length goes to the netmask option as a number, such as 24, and the fixed resolvers
  // go to the LAN's dns option.
  return "uci set network.wan.proto='static' && uci set network.wan.ipaddr='" + address +
         "' && uci set network.wan.netmask='" + std::to_string(prefix) + "' && uci set network.wan.gateway='" +
         gateway + "' && uci set network.lan.dns='" + std::string(kDnsServers) +
         "' && uci commit network && /etc/init.d/network reload";
}

const char* const kWanStatusCommand = "ubus call network.interface.wan status";
const char* const kMacCommand = "ubus call network.device status '{\"name\":\"eth1\"}' | jsonfilter -e '@.macaddr'";

// Runs one change with kChangeTimeout; a failed shell run is returned as is, and nothing is logged
// for it.
Error RunChange(helpers::CommandRunner& runner, std::string command) {
  auto out = helpers::RunShell(runner, std::move(command), kChangeTimeout);
  if (!out) return out.Err();
  // The tools' output, once per change a client asks for; held back like any
  // line a client can repeat.
  helpers::LogLimiter::Shared().LogKeyed("network change output", helpers::LogLevel::Info, *out);
  return {};
}

}  // namespace

Result<ParsedCIDR> parseIP(std::string_view cidr) {
  // Built up front because every malformed case returns this same error with the whole input text.
  const Error invalid("invalid CIDR address: " + std::string(cidr));
  const std::size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return invalid;
  const std::string_view addr = cidr.substr(0, slash);
  const std::string_view bits = cidr.substr(slash + 1);
  if (bits.empty() || bits.size() > 3) return invalid;
  int prefix = 0;
  for (char c : bits) {
    if (!IsDigit(c)) return invalid;
    prefix = prefix * 10 + (c - '0');
  }
  if (auto v4 = ParseIPv4(addr)) {
    if (prefix > 32) return invalid;
    return ParsedCIDR{FormatIPv4(*v4), prefix};
  }
  if (ParseIPv6(addr) && prefix <= 128) {
    // A valid IPv6 prefix, but the WAN's "ipaddr" takes IPv4 only: writing
    // it there would leave the controller without a usable address.
    return Error(kInvalidIPv4);
  }
  return invalid;
}

Result<std::string> parseGW(std::string_view gateway) {
  if (auto v4 = ParseIPv4(gateway)) return FormatIPv4(*v4);
  if (auto v6 = ParseIPv6(gateway)) {
    static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped.begin(), kMapped.end(), v6->begin())) {
      return FormatIPv4({(*v6)[12], (*v6)[13], (*v6)[14], (*v6)[15]});
    }
  }
  return Error(kInvalidIPv4);
}

Error SetNetworkSettings(helpers::CommandRunner& runner, const helpers::json::Value& params) {
  SetNetworkRequest req;
  if (Error e = Decode(params, req)) return e;
  // With DHCP set, the address and gateway members are not looked at.
  if (req.DHCP) return RunChange(runner, DhcpCommand());

  // Both values are parsed before any command runs, so a bad gateway leaves the settings
  // untouched.
  auto cidr = parseIP(req.IP);
  if (!cidr) return cidr.Err();
  std::cout << cidr->Address << '\n' << std::flush;
  auto gw = parseGW(req.Gateway);
  if (!gw) return gw.Err();
  return RunChange(runner, StaticCommand(cidr->Address, cidr->Prefix, *gw));
}

Error SetNetworkSettings(helpers::CommandRunner& runner, std::string_view paramsJson) {
  // JSON text that does not parse fails with the parser's error before any decoding.
  auto parsed = helpers::json::Parse(paramsJson);
  if (!parsed) return parsed.Err();
  return SetNetworkSettings(runner, *parsed);
}

Result<WanInterfaceData> GetNetworkData(helpers::CommandRunner& runner) {
  auto out = helpers::RunShell(runner, kWanStatusCommand, kQueryTimeout);
  if (!out) return out.Err();
  WanInterfaceData data;
  // Output that does not decode into WanInterfaceData returns the decoder's error.
  if (Error e = helpers::json::DecodeText(*out, data)) return e;
  return data;
}

Result<std::string> GetMAC(helpers::CommandRunner& runner) {
  return helpers::RunShell(runner, kMacCommand, kQueryTimeout);
}

Result<GetNetworkRequest> GetNetworkSettings(helpers::CommandRunner& runner) {
  auto data = GetNetworkData(runner);
  if (!data) return data.Err();

  const Route* def = nullptr;
  for (const auto& r : data->Route) {
    if (r.Target == "0.0.0.0") {
      def = &r;
      break;
    }
  }
  if (def == nullptr || def->NextHop.empty()) return Error("cant find gateway");

  const IPv4Data* addr = nullptr;
  for (const auto& a : data->IPData) {
    // The controller's own kLocalAddress entry with prefix 24 is skipped; the first other entry,
    // whatever its mask, is the WAN address.
    if (a.Address == kLocalAddress && a.Mask == 24) continue;
    addr = &a;
    break;
  }
  if (addr == nullptr || addr->Address.empty()) return Error("cant find ip");

  // The MAC query runs only after the status has yielded both the gateway and the address.
  auto mac = GetMAC(runner);
  if (!mac) return mac.Err();

  GetNetworkRequest res;
  res.Name = "wan";
  res.IP = addr->Address + "/" + std::to_string(addr->Mask);
  res.Gateway = def->NextHop;
  res.MAC = std::move(*mac);
  // Any protocol other than exactly "dhcp", such as "static", reads as false.
  res.DHCP = data->Proto == "dhcp";
  return res;
}

// ---------------------------------------------------------------- JSON forms

void WriteValue(helpers::json::Writer& w, const SetNetworkRequest& v) {
  w.BeginObject();
  w.Member("dhcp", v.DHCP);
  w.Member("address", v.IP);
  w.Member("gateway", v.Gateway);
  w.EndObject();
}

void WriteValue(helpers::json::Writer& w, const GetNetworkRequest& v) {
  w.BeginObject();
  w.Member("name", v.Name);
  w.Member("address", v.IP);
  w.Member("gateway", v.Gateway);
  w.Member("mac", v.MAC);
  w.Member("dhcp", v.DHCP);
  w.EndObject();
}

void WriteValue(helpers::json::Writer& w, const IPv4Data& v) {
  w.BeginObject();
  w.Member("address", v.Address);
  w.Member("mask", v.Mask);
  w.EndObject();
}

void WriteValue(helpers::json::Writer& w, const Route& v) {
  w.BeginObject();
  w.Member("target", v.Target);
  w.Member("mask", v.Mask);
  w.Member("nexthop", v.NextHop);
  w.Member("source", v.Source);
  w.EndObject();
}

void WriteValue(helpers::json::Writer& w, const WanInterfaceData& v) {
  w.BeginObject();
  w.Member("proto", v.Proto);
  w.Member("ipv4-address", v.IPData);
  w.Member("route", v.Route);
  w.EndObject();
}

helpers::Error Decode(const helpers::json::Value& v, SetNetworkRequest& out) {
  helpers::json::ObjectReader r(v, "networking.SetNetworkRequest");
  r.Get("dhcp", out.DHCP).Get("address", out.IP).Get("gateway", out.Gateway);
  return r.Err();
}

helpers::Error Decode(const helpers::json::Value& v, GetNetworkRequest& out) {
  helpers::json::ObjectReader r(v, "networking.GetNetworkRequest");
  r.Get("name", out.Name).Get("address", out.IP).Get("gateway", out.Gateway).Get("mac", out.MAC).Get("dhcp", out.DHCP);
  return r.Err();
}

helpers::Error Decode(const helpers::json::Value& v, IPv4Data& out) {
  helpers::json::ObjectReader r(v, "networking.IPv4Data");
  r.Get("address", out.Address).Get("mask", out.Mask);
  return r.Err();
}

helpers::Error Decode(const helpers::json::Value& v, Route& out) {
  helpers::json::ObjectReader r(v, "networking.Route");
  r.Get("target", out.Target).Get("mask", out.Mask).Get("nexthop", out.NextHop).Get("source", out.Source);
  return r.Err();
}

helpers::Error Decode(const helpers::json::Value& v, WanInterfaceData& out) {
  helpers::json::ObjectReader r(v, "networking.WanInterfaceData");
  r.Get("proto", out.Proto).Get("ipv4-address", out.IPData).Get("route", out.Route);
  return r.Err();
}

}  // namespace networking
