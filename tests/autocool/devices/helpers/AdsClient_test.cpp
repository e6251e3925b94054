// The ADS client against a fake controller on loopback: framing and
// addressing, symbol access by handle, value texts, error codes, a dropped
// connection, a silent peer and replies matched by invoke id.

#include "autocool/devices/helpers/AdsClient.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/FakeAdsPeer.hpp"

namespace {

using namespace std::chrono_literals;
using autocool::devices::helpers::AdsClient;
using autocool::devices::helpers::AdsOptions;
using autocool::devices::helpers::AdsSymbol;
using autocool::devices::helpers::ParseAmsNetId;
using testsupport::FakeAdsPeer;

// Options aimed at the fake peer on loopback. The same timeout serves both connecting and each
// request. The Net IDs are dereferenced directly because these texts are known to parse.
AdsOptions Options(std::uint16_t port, std::chrono::milliseconds timeout = 2s) {
  AdsOptions o;
  o.Address = "127.0.0.1";
  o.TcpPort = port;
  o.Target = *ParseAmsNetId("5.6.7.8.1.1");
  o.Source = *ParseAmsNetId("1.2.3.4.1.1");
  o.ConnectTimeout = timeout;
  o.RequestTimeout = timeout;
  return o;
}

// A Net ID must be exactly six dot-separated decimals from 0 to 255. Empty parts, a trailing dot,
// a seventh part, letters or 256 are rejected, and the error quotes the whole input.
TEST(AdsClient, NetIdTexts) {
  EXPECT_EQ(ParseAmsNetId("1.2.3.4.1.1")->Bytes, (std::array<std::uint8_t, 6>{1, 2, 3, 4, 1, 1}));
  EXPECT_EQ(ParseAmsNetId("255.0.0.0.0.9")->Bytes, (std::array<std::uint8_t, 6>{255, 0, 0, 0, 0, 9}));
  for (const char* bad :
       {"", "1.2.3.4.1", "1.2.3.4.1.256", "1.2.3.4.1.1.", "1.2.3.4.1.1.1", "a.b.c.d.e.f", "1..3.4.1.1"}) {
    auto r = ParseAmsNetId(bad);
    ASSERT_FALSE(r.Ok()) << bad;
    EXPECT_EQ(r.Err().Text(), "ads: invalid AMS Net ID \"" + std::string(bad) + "\"");
  }
}

TEST(AdsClient, ValueTexts) {
  using autocool::devices::helpers::AdsTextToValue;
  using autocool::devices::helpers::AdsValueToText;
  // Each symbol is built as size, data type, then type name.
  const AdsSymbol boolean{1, FakeAdsPeer::kBool, "BOOL"};
  const AdsSymbol int16{2, FakeAdsPeer::kInt16, "INT"};
  const AdsSymbol udint{4, FakeAdsPeer::kUint32, "UDINT"};
  const AdsSymbol real{4, FakeAdsPeer::kReal, "REAL"};
  // BOOL text must be exactly "1" or "0", but reading back accepts any nonzero byte as "1": 0xFF
  // gives "1".
  EXPECT_EQ(*AdsTextToValue(boolean, "1"), std::vector<std::uint8_t>{1});
  EXPECT_EQ(*AdsTextToValue(boolean, "0"), std::vector<std::uint8_t>{0});
  EXPECT_EQ(*AdsValueToText(boolean, {1}), "1");
  EXPECT_EQ(*AdsValueToText(boolean, {0}), "0");
  EXPECT_EQ(*AdsValueToText(boolean, {0xFF}), "1");
  // Integers are little-endian two's complement: INT -2 is FE FF. UDINT bytes 01 02 00 00 give 1 +
  // 2*256 = 513.
  EXPECT_EQ(*AdsTextToValue(int16, "-2"), (std::vector<std::uint8_t>{0xFE, 0xFF}));
  EXPECT_EQ(*AdsValueToText(int16, {0xFE, 0xFF}), "-2");
  EXPECT_EQ(*AdsTextToValue(udint, "4294967295"), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(*AdsValueToText(udint, {0x01, 0x02, 0, 0}), "513");
  // Out-of-range values (32768 for INT, -1 for UDINT), fractions, padding, words and empty text
  // are all refused, and the error quotes the text.
  for (const auto& [sym, text] : std::vector<std::pair<AdsSymbol, const char*>>{{boolean, "true"},
                                                                                {boolean, " 1"},
                                                                                {boolean, "2"},
                                                                                {int16, "32768"},
                                                                                {int16, "1.5"},
                                                                                {udint, "-1"},
                                                                                {udint, ""}}) {
    EXPECT_EQ(AdsTextToValue(sym, text).Err().Text(), "ads: invalid value \"" + std::string(text) + "\"");
  }
  // REAL has no text conversion, and the error names both the type number and the type name.
  EXPECT_EQ(AdsValueToText(real, {0, 0, 0, 0}).Err().Text(), "ads: unsupported data type 4 (REAL)");
}

TEST(AdsClient, SymbolsByHandleWithTheirAddressing) {
  FakeAdsPeer peer;
  peer.Define("MAIN.flag", FakeAdsPeer::kBool, 1);
  // The initial bytes 2A 00 are little-endian 42, which the read returns as "42".
  peer.Define("MAIN.count", FakeAdsPeer::kInt16, 2, {0x2A, 0});
  auto c = AdsClient::Connect(Options(peer.Port()));
  ASSERT_TRUE(c.Ok()) << c.Err().Text();
  EXPECT_FALSE((*c)->WriteSymbol("MAIN.flag", "1"));
  EXPECT_EQ(peer.Value("MAIN.flag"), std::vector<std::uint8_t>{1});
  EXPECT_EQ(*(*c)->ReadSymbol("MAIN.flag"), "1");
  EXPECT_EQ(*(*c)->ReadSymbol("MAIN.count"), "42");
  // Every access repeats four steps: info, handle, the read or write, then release. Neither info
  // nor handles are kept between calls, so MAIN.flag gets info twice.
  EXPECT_EQ(peer.Log(), (std::vector<std::string>{"info MAIN.flag", "handle MAIN.flag", "write MAIN.flag 1",
                                                  "release MAIN.flag", "info MAIN.flag", "handle MAIN.flag",
                                                  "read MAIN.flag", "release MAIN.flag", "info MAIN.count",
                                                  "handle MAIN.count", "read MAIN.count", "release MAIN.count"}));
  // The last frame carries the Net IDs from Options plus fixed ports 851 and 10500.
  const auto a = peer.LastAddressing();
  EXPECT_EQ(a.target, (std::array<std::uint8_t, 6>{5, 6, 7, 8, 1, 1}));
  EXPECT_EQ(a.targetPort, 851);
  EXPECT_EQ(a.source, (std::array<std::uint8_t, 6>{1, 2, 3, 4, 1, 1}));
  EXPECT_EQ(a.sourcePort, 10500);
  // A value that does not fit the variable is refused before any handle is taken.
  EXPECT_EQ((*c)->WriteSymbol("MAIN.flag", "true").Text(), "ads: invalid value \"true\"");
  // Only info is logged for the refused write, so the value is checked against the symbol's type
  // after info and before any handle is taken.
  EXPECT_EQ(peer.Log().back(), "info MAIN.flag");
}

TEST(AdsClient, ErrorCodesAreReported) {
  FakeAdsPeer peer;
  peer.Define("MAIN.locked", FakeAdsPeer::kBool, 1);
  peer.FailWith("write MAIN.locked", 0x704);
  auto c = AdsClient::Connect(Options(peer.Port()));
  ASSERT_TRUE(c.Ok());
  // A missing symbol fails with code 0x710 and its description.
  EXPECT_EQ((*c)->ReadSymbol("MAIN.missing").Err().Text(), "ads: error 0x710 (symbol not found)");
  EXPECT_EQ((*c)->WriteSymbol("MAIN.locked", "1").Text(), "ads: error 0x704 (reading or writing not permitted)");
  EXPECT_EQ(peer.Log().back(), "release MAIN.locked");  // the handle is given back after a failed write
  // An unknown code gives only its hex number, with no description.
  EXPECT_EQ(autocool::devices::helpers::AdsErrorText(0x1234), "ads: error 0x1234");
}

TEST(AdsClient, DroppedConnectionAndSilentPeer) {
  FakeAdsPeer peer;
  peer.Define("MAIN.a", FakeAdsPeer::kBool, 1);
  peer.Define("MAIN.b", FakeAdsPeer::kBool, 1);
  // The peer drops the connection on a read of MAIN.a and never answers a read of MAIN.b.
  peer.DropOn("read MAIN.a");
  peer.SilentOn("read MAIN.b");
  {
    auto c = AdsClient::Connect(Options(peer.Port()));
    ASSERT_TRUE(c.Ok());
    EXPECT_EQ((*c)->ReadSymbol("MAIN.a").Err().Text(), "ads: connection closed");
    EXPECT_EQ((*c)->ReadSymbol("MAIN.b").Err().Text(), "ads: connection closed");  // stays closed
  }
  // A second client with a 300 ms timeout times the silent peer: the request must wait at least
  // the timeout and end well before 3 s.
  auto c = AdsClient::Connect(Options(peer.Port(), 300ms));
  ASSERT_TRUE(c.Ok());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ((*c)->ReadSymbol("MAIN.b").Err().Text(), "ads: request timed out");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  (*c)->Close();
  // After Close, requests fail with the same text as after a dropped connection.
  EXPECT_EQ((*c)->ReadSymbol("MAIN.a").Err().Text(), "ads: connection closed");
}

TEST(AdsClient, ConcurrentRequestsMatchedByInvokeId) {
  FakeAdsPeer peer;
  peer.Define("MAIN.small", FakeAdsPeer::kBool, 1);
  peer.Define("MAIN.wide", FakeAdsPeer::kUint32, 4);
  // The peer answers only in reverse order, so each reply must be matched to its request by invoke
  // id. Matching by arrival order would swap the sizes 1 and 4.
  peer.HoldReplies(2);  // both replies come back newest first
  auto c = AdsClient::Connect(Options(peer.Port()));
  ASSERT_TRUE(c.Ok());
  // Both results start as an "unset" error, so a thread that never assigns its result fails the Ok
  // checks.
  helpers::Result<AdsSymbol> small = helpers::Error("unset"), wide = helpers::Error("unset");
  std::thread t1([&] { small = (*c)->SymbolInfo("MAIN.small"); });
  std::thread t2([&] { wide = (*c)->SymbolInfo("MAIN.wide"); });
  t1.join();
  t2.join();
  ASSERT_TRUE(small.Ok()) << small.Err().Text();
  ASSERT_TRUE(wide.Ok()) << wide.Err().Text();
  // Each result must carry its own variable's size and type, which shows the replies were not
  // swapped.
  EXPECT_EQ(small->Size, 1u);
  EXPECT_EQ(small->TypeName, "BOOL");
  EXPECT_EQ(wide->Size, 4u);
  EXPECT_EQ(wide->DataType, FakeAdsPeer::kUint32);
}

TEST(AdsClient, RefusedConnection) {
  // The peer is destroyed at the end of this block, so nothing listens on its port and the connect
  // is refused.
  std::uint16_t port = 0;
  {
    FakeAdsPeer gone;
    port = gone.Port();
  }
  auto c = AdsClient::Connect(Options(port));
  ASSERT_FALSE(c.Ok());
  EXPECT_EQ(c.Err().Text(), "ads: connect 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  // A host name in Options is refused with the same IP-address text the compressor factories give.
  EXPECT_EQ(AdsClient::Connect([] {
              auto o = Options(1);
              o.Address = "plc.local";
              return o;
            }())
                .Err()
                .Text(),
            "invalid IP address: \"plc.local\"");
}

}  // namespace
