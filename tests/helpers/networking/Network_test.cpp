/*
 * Tests the network helpers against a FakeCommandRunner that records each shell command and
 * answers with set output and exit code, a start failure or a hang. SetNetworkSettings decodes a
 * JSON request and runs one uci command chain: for DHCP, or for a static setup after checking a
 * dotted IPv4 address with a prefix and an IPv4 gateway. Refused input runs nothing.
 * GetNetworkSettings reads the wan status through ubus, picks the address and default gateway,
 * then reads the MAC, while GetNetworkData only decodes the status. No command runs after one
 * fails, and the error is the runner's or the parser's text.
 */
#include "helpers/networking/Network.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/FakeCommandRunner.hpp"

namespace {

using testsupport::FakeCommandRunner;

// Each helper runs its whole job as one shell line joined with &&, so each call is expected to
// show a single command.
const std::string kDhcp = "uci set network.wan.proto='dhcp' && uci commit network && /etc/init.d/network reload";
const std::string kStatus = "ubus call network.interface.wan status";
const std::string kMac = "ubus call network.device status '{\"name\":\"eth1\"}' | jsonfilter -e '@.macaddr'";

// Address, prefix and gateway are placed between single quotes; the injection cases below expect
// such input to be refused before any command runs. The DNS servers are fixed.
std::string Static(const std::string& ip, const std::string& prefix, const std::string& gw) {
  return "uci set network.wan.proto='static' && uci set network.wan.ipaddr='" + ip +
         "' && uci set network.wan.netmask='" + prefix + "' && uci set network.wan.gateway='" + gw +
         "' && uci set network.lan.dns='1.1.1.1 8.8.8.8' && uci commit network && /etc/init.d/network reload";
}

struct SetCase {
  const char* name;
  std::string params;
  std::string error;                  // empty: success
  std::vector<std::string> commands;  // exactly what was run
  std::string printed;                // standard output
};

TEST(SetNetworkSettings, CommandsAndRefusals) {
  const SetCase cases[] = {
      {"dhcp ignores the address", R"({"dhcp":true,"address":"no address at all","gateway":"x"})", "", {kDhcp}, ""},
      {"static /24",
       R"({"dhcp":false,"address":"192.168.10.5/24","gateway":"192.168.10.1"})",
       "",
       {Static("192.168.10.5", "24", "192.168.10.1")},
       "192.168.10.5\n"},
      {"names in any case, last wins",
       R"({"DHCP":true,"Address":"10.0.0.2/8","dhcp":false,"GATEWAY":"10.0.0.1"})",
       "",
       {Static("10.0.0.2", "8", "10.0.0.1")},
       "10.0.0.2\n"},
      {"prefix bounds",
       R"({"address":"0.0.0.0/0","gateway":"255.255.255.255"})",
       "",
       {Static("0.0.0.0", "0", "255.255.255.255")},
       "0.0.0.0\n"},
      {"ipv4-mapped gateway",
       R"({"address":"10.1.2.3/32","gateway":"::FFFF:10.1.0.1"})",
       "",
       {Static("10.1.2.3", "32", "10.1.0.1")},
       "10.1.2.3\n"},
      {"ipv4-mapped gateway in hex",
       R"({"address":"10.1.2.3/16","gateway":"0:0:0:0:0:ffff:a01:1"})",
       "",
       {Static("10.1.2.3", "16", "10.1.0.1")},
       "10.1.2.3\n"},
      {"no prefix",
       R"({"address":"192.168.10.5","gateway":"192.168.10.1"})",
       "invalid CIDR address: 192.168.10.5",
       {},
       ""},
      {"absent address", R"({"gateway":"192.168.10.1"})", "invalid CIDR address: ", {}, ""},
      {"ipv6 gateway",
       R"({"address":"192.168.10.5/24","gateway":"fe80::1"})",
       "invalid ipv4 address",
       {},
       "192.168.10.5\n"},
      {"ipv6 address", R"({"address":"fd00::5/64","gateway":"10.0.0.1"})", "invalid ipv4 address", {}, ""},
      {"injection after address",
       R"({"address":"1.2.3.4; reboot/24","gateway":"1.2.3.1"})",
       "invalid CIDR address: 1.2.3.4; reboot/24",
       {},
       ""},
      {"injection after prefix",
       R"({"address":"1.2.3.4/24'; reboot; '","gateway":"1.2.3.1"})",
       "invalid CIDR address: 1.2.3.4/24'; reboot; '",
       {},
       ""},
      {"injection in gateway",
       R"({"address":"1.2.3.4/24","gateway":"1.2.3.4; reboot"})",
       "invalid ipv4 address",
       {},
       "1.2.3.4\n"},
      {"substitution in gateway",
       R"j({"address":"1.2.3.4/24","gateway":"1.2.3.4 $(x)"})j",
       "invalid ipv4 address",
       {},
       "1.2.3.4\n"},
      {"octet out of range",
       R"({"address":"256.1.1.1/24","gateway":"1.1.1.1"})",
       "invalid CIDR address: 256.1.1.1/24",
       {},
       ""},
      {"gateway octet out of range",
       R"({"address":"1.1.1.2/24","gateway":"1.1.1.300"})",
       "invalid ipv4 address",
       {},
       "1.1.1.2\n"},
      {"leading zero", R"({"address":"01.2.3.4/24","gateway":"1.2.3.1"})", "invalid CIDR address: 01.2.3.4/24", {}, ""},
      {"leading zero in gateway",
       R"({"address":"1.2.3.4/24","gateway":"1.2.3.010"})",
       "invalid ipv4 address",
       {},
       "1.2.3.4\n"},
      {"prefix too long",
       R"({"address":"1.2.3.4/33","gateway":"1.2.3.1"})",
       "invalid CIDR address: 1.2.3.4/33",
       {},
       ""},
      {"signed prefix", R"({"address":"1.2.3.4/+8","gateway":"1.2.3.1"})", "invalid CIDR address: 1.2.3.4/+8", {}, ""},
      {"three octets", R"({"address":"1.2.3/24","gateway":"1.2.3.1"})", "invalid CIDR address: 1.2.3/24", {}, ""},
      {"blank around", R"({"address":" 1.2.3.4/24","gateway":"1.2.3.1"})", "invalid CIDR address:  1.2.3.4/24", {}, ""},
      {"not an object", R"(["dhcp"])", "json: cannot decode array into networking.SetNetworkRequest", {}, ""},
      {"wrong member type", R"({"dhcp":"yes"})", "json: member \"dhcp\": json: cannot decode string into bool", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner;
    // Every command gets the same successful reply, so Texts lists exactly what ran, and a refused
    // case must show an empty list.
    runner.OnAny(FakeCommandRunner::Output("reloaded\n"));
    testing::internal::CaptureStdout();
    helpers::Error e = networking::SetNetworkSettings(runner, std::string_view(c.params));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(e.Text(), c.error);
    EXPECT_EQ(runner.Texts(), c.commands);
    // Each call must carry a positive timeout; the hang cases show 60000 ms for setting and 15000
    // ms for reading.
    for (const auto& call : runner.Calls()) EXPECT_GT(call.Timeout.count(), 0);
  }
}

TEST(SetNetworkSettings, ToolFailures) {
  struct Case {
    const char* name;
    FakeCommandRunner::Reply reply;
    std::string error;
  };
  const Case cases[] = {
      {"non-zero exit", FakeCommandRunner::Output("uci: Invalid argument\n", 1), "exit status 1"},
      {"shell not started", FakeCommandRunner::Fails(helpers::Error("start \"sh\": No such file or directory")),
       "start \"sh\": No such file or directory"},
      {"hanging tool", FakeCommandRunner::Hangs(), "\"sh\" timed out after 60000 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the DHCP and the static path stop after their single command, and a non-zero exit
    // reports only the status, not the tool's output.
    for (const char* params : {R"({"dhcp":true})", R"({"address":"10.0.0.2/24","gateway":"10.0.0.1"})"}) {
      FakeCommandRunner runner;
      runner.OnAny(c.reply);
      testing::internal::CaptureStdout();
      helpers::Error e = networking::SetNetworkSettings(runner, std::string_view(params));
      // Read only to end the capture; the static case prints its address, which is not checked
      // here.
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(e.Text(), c.error) << params;
      EXPECT_EQ(runner.Texts().size(), 1u);
    }
  }
}

const std::string kGoodStatus = R"({
	"up": true,
	"proto": "dhcp",
	"ipv4-address": [
		{"address": "192.168.1.1", "mask": 24},
		{"address": "10.20.30.40", "mask": 16}
	],
	"route": [
		{"target": "10.20.0.0", "mask": 16, "nexthop": "0.0.0.0", "source": "10.20.30.40/32"},
		{"target": "0.0.0.0", "mask": 0, "nexthop": "10.20.0.1", "source": "10.20.30.40/32", "metric": 0}
	],
	"dns-server": ["10.20.0.1"]
})";

struct GetCase {
  const char* name;
  FakeCommandRunner::Reply status;
  FakeCommandRunner::Reply mac;
  std::string json;   // the record as written, when it succeeds
  std::string error;  // otherwise; a final '*' matches any rest
  std::vector<std::string> commands;
};

TEST(GetNetworkSettings, ReadsStatusAndMac) {
  using R = FakeCommandRunner;
  const R::Reply mac = R::Output("aa:bb:cc:dd:ee:ff\n");
  const GetCase cases[] = {
      {"skips the local address; mac unchanged",
       R::Output(kGoodStatus),
       mac,
       R"({"name":"wan","address":"10.20.30.40/16","gateway":"10.20.0.1","mac":"aa:bb:cc:dd:ee:ff\n","dhcp":true})",
       "",
       {kStatus, kMac}},
      {"static protocol, local address with another mask kept",
       R::Output(R"({"proto":"static","ipv4-address":[{"address":"192.168.1.1","mask":16}],)"
                 R"("route":[{"target":"0.0.0.0","nexthop":"192.168.0.1"}]})"),
       mac,
       R"({"name":"wan","address":"192.168.1.1/16","gateway":"192.168.0.1","mac":"aa:bb:cc:dd:ee:ff\n","dhcp":false})",
       "",
       {kStatus, kMac}},
      {"protocol compared exactly",
       R::Output(R"({"proto":"DHCP","ipv4-address":[{"address":"1.2.3.4","mask":8}],)"
                 R"("route":[{"target":"0.0.0.0","nexthop":"1.0.0.1"}]})"),
       mac,
       R"({"name":"wan","address":"1.2.3.4/8","gateway":"1.0.0.1","mac":"aa:bb:cc:dd:ee:ff\n","dhcp":false})",
       "",
       {kStatus, kMac}},
      {"no default route, even with an address",
       R::Output(
           R"({"proto":"dhcp","ipv4-address":[{"address":"1.2.3.4","mask":8}],"route":[{"target":"1.0.0.0","nexthop":"1.0.0.1"}]})"),
       mac,
       "",
       "cant find gateway",
       {kStatus}},
      {"first default route counts",
       R::Output(R"({"ipv4-address":[{"address":"1.2.3.4","mask":8}],)"
                 R"("route":[{"target":"0.0.0.0","nexthop":""},{"target":"0.0.0.0","nexthop":"1.0.0.1"}]})"),
       mac,
       "",
       "cant find gateway",
       {kStatus}},
      {"only the local address",
       R::Output(R"({"ipv4-address":[{"address":"192.168.1.1","mask":24}],)"
                 R"("route":[{"target":"0.0.0.0","nexthop":"192.168.1.254"}]})"),
       mac,
       "",
       "cant find ip",
       {kStatus}},
      {"empty address",
       R::Output(R"({"ipv4-address":[{"address":"","mask":24}],"route":[{"target":"0.0.0.0","nexthop":"1.0.0.1"}]})"),
       mac,
       "",
       "cant find ip",
       {kStatus}},
      {"interface down: empty object", R::Output("{}"), mac, "", "cant find gateway", {kStatus}},
      {"empty output", R::Output(""), mac, "", "json: invalid document: *", {kStatus}},
      {"garbage output", R::Output("Command failed: Not found\n"), mac, "", "json: invalid document: *", {kStatus}},
      {"wrong member type",
       R::Output(R"({"ipv4-address":[{"address":"1.2.3.4","mask":"24"}]})"),
       mac,
       "",
       "json: member \"ipv4-address\": json: member \"mask\": json: cannot decode string into uint32",
       {kStatus}},
      {"status tool fails", R::Output("Command failed: Not found\n", 4), mac, "", "exit status 4", {kStatus}},
      {"status tool hangs", R::Hangs(), mac, "", "\"sh\" timed out after 15000 ms", {kStatus}},
      {"mac tool fails", R::Output(kGoodStatus), R::Output("", 1), "", "exit status 1", {kStatus, kMac}},
      {"mac tool hangs", R::Output(kGoodStatus), R::Hangs(), "", "\"sh\" timed out after 15000 ms", {kStatus, kMac}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner;
    runner.On(kStatus, c.status);
    runner.On(kMac, c.mac);
    auto got = networking::GetNetworkSettings(runner);
    EXPECT_EQ(runner.Texts(), c.commands);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.Ok());
      if (c.error.back() == '*') {  // the parser's own wording after a fixed start
        // rfind with position 0 returns 0 only when the text starts with the given prefix.
        EXPECT_EQ(got.Err().Text().rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << got.Err().Text();
      } else {
        EXPECT_EQ(got.Err().Text(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.Err().Text();
    // Encoding fixes member names and order, name, address, gateway, mac, dhcp, so the expected
    // strings compare the whole record.
    auto json = helpers::json::Encode(*got);
    ASSERT_TRUE(json.Ok());
    EXPECT_EQ(*json, c.json);
  }
}

TEST(GetNetworkData, DecodesTheReadMembers) {
  // Only the status reply is set, since GetNetworkData is expected to run just that one command.
  FakeCommandRunner runner;
  runner.On(kStatus, FakeCommandRunner::Output(kGoodStatus));
  auto got = networking::GetNetworkData(runner);
  ASSERT_TRUE(got.Ok()) << got.Err().Text();
  auto json = helpers::json::Encode(*got);
  ASSERT_TRUE(json.Ok());
  EXPECT_EQ(
      *json,
      R"({"proto":"dhcp","ipv4-address":[{"address":"192.168.1.1","mask":24},{"address":"10.20.30.40","mask":16}],)"
      R"("route":[{"target":"10.20.0.0","mask":16,"nexthop":"0.0.0.0","source":"10.20.30.40/32"},)"
      R"({"target":"0.0.0.0","mask":0,"nexthop":"10.20.0.1","source":"10.20.30.40/32"}]})");
}

}  // namespace
