// The ADS compressor against a fake controller: nothing is sent before a
// connection, the order of the switch writes, and the state read.

#include "autocool/devices/compressors/AttoCube.hpp"

#include <gtest/gtest.h>

#include "support/FakeAdsPeer.hpp"

namespace {

using namespace std::chrono_literals;
using compressors::AttoCube;
using testsupport::FakeAdsPeer;

// Fixture holding one fake ADS peer per test; the constructor declares the four compressor
// variables as one-byte BOOLs so each test starts with every variable the compressor touches
// already present on its own peer and port.
class AttoCubeTest : public ::testing::Test {
 protected:
  AttoCubeTest() {
    peer.Define(std::string(AttoCube::kPrepare), FakeAdsPeer::kBool, 1);
    peer.Define(std::string(AttoCube::kOn), FakeAdsPeer::kBool, 1);
    peer.Define(std::string(AttoCube::kOff), FakeAdsPeer::kBool, 1);
    peer.Define(std::string(AttoCube::kStatus), FakeAdsPeer::kBool, 1);
  }

  // Builds a compressor aimed at the fake peer with a 2 s timeout and connects it. A falsy Connect
  // result means success. EXPECT is used instead of ASSERT because this helper returns a value.
  std::shared_ptr<AttoCube> Connected() {
    auto a = compressors::NewAttoCube("127.0.0.1", "5.6.7.8.1.1", peer.Port(), 2s);
    EXPECT_TRUE(a.Ok());
    EXPECT_FALSE((*a)->Connect());
    return *a;
  }

  // Keeps only log entries that start with "write ", because the peer also logs info, handle, read
  // and release steps. For example, "write X 1" is kept and "handle X" is dropped. rfind with
  // position 0 acts as a prefix test.
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    for (const auto& op : peer.Log()) {
      if (op.rfind("write ", 0) == 0) out.push_back(op);
    }
    return out;
  }

  FakeAdsPeer peer;
};

TEST_F(AttoCubeTest, WithoutConnectionNothingIsSent) {
  // Every call made before Connect must fail locally. The peer's connection count stays zero, even
  // after the failed Connect below.
  auto a = compressors::NewAttoCube("127.0.0.1", "", peer.Port());
  ASSERT_TRUE(a.Ok());
  EXPECT_EQ((*a)->IP, "127.0.0.1");
  // Only the IP and an empty second argument were passed, yet the source ID is expected to be
  // "1.2.3.4.1.1".
  EXPECT_EQ((*a)->SourceID, "1.2.3.4.1.1");
  const auto state = (*a)->GetCompressorState();
  EXPECT_FALSE(state.Value);
  EXPECT_EQ(state.Err.Text(), "no connection made, use .Connect() first");
  EXPECT_EQ((*a)->SetCompressorState(true).Text(), "no connection made, use .Connect() first");
  // Complete is expected to return no error even without a connection.
  EXPECT_FALSE((*a)->Complete());
  // The factory's empty target AMS Net ID cannot be connected.
  EXPECT_EQ((*a)->Connect().Text(), "ads: invalid AMS Net ID \"\"");
  EXPECT_EQ(peer.Connections(), 0u);
  // Host names are refused by the factory, and the port argument may be left out.
  EXPECT_EQ(compressors::NewAttoCube("plc", "").Err().Text(), "invalid IP address: \"plc\"");
}

TEST_F(AttoCubeTest, SwitchWritesPrepareBeforeOn) {
  auto a = Connected();
  // Switching on writes prepare and then on. Switching off writes only off. Every write sets a
  // BOOL to 1; none writes 0.
  EXPECT_FALSE(a->SetCompressorState(true));
  EXPECT_FALSE(a->SetCompressorState(false));
  EXPECT_EQ(Writes(), (std::vector<std::string>{"write " + std::string(AttoCube::kPrepare) + " 1",
                                                "write " + std::string(AttoCube::kOn) + " 1",
                                                "write " + std::string(AttoCube::kOff) + " 1"}));
  // The last request must carry target port 851 and source port 10500.
  EXPECT_EQ(peer.LastAddressing().targetPort, 851);
  EXPECT_EQ(peer.LastAddressing().sourcePort, 10500);
}

TEST_F(AttoCubeTest, FailedPrepareLeavesOnUnwritten) {
  // Injects error code 0x706 on the prepare write. The expected text is the client's rendering of
  // that code.
  peer.FailWith("write " + std::string(AttoCube::kPrepare), 0x706);
  auto a = Connected();
  EXPECT_EQ(a->SetCompressorState(true).Text(), "ads: error 0x706 (invalid data values)");
  // The failed prepare attempt is still logged, but the on write never happens once prepare fails.
  EXPECT_EQ(Writes(), std::vector<std::string>{"write " + std::string(AttoCube::kPrepare) + " 1"});
}

TEST_F(AttoCubeTest, StateIsOnOnlyForExactlyOne) {
  auto a = Connected();
  // Redefining the status variable with an initial byte changes what the next read returns, with
  // no reconnect needed.
  peer.Define(std::string(AttoCube::kStatus), FakeAdsPeer::kBool, 1, {1});
  EXPECT_TRUE(a->GetCompressorState().Value);
  peer.Define(std::string(AttoCube::kStatus), FakeAdsPeer::kBool, 1, {0});
  EXPECT_FALSE(a->GetCompressorState().Value);
  // A status variable read as text: only "1" counts as on.
  for (const auto& [text, on] :
       std::vector<std::pair<std::string, bool>>{{"1", true}, {"0", false}, {"true", false}, {" 1", false}}) {
    // SetString makes the peer serve the status as text. Only the exact text "1" is on; "true" and
    // " 1" read as off without any error.
    peer.SetString(std::string(AttoCube::kStatus), text);
    const auto r = a->GetCompressorState();
    EXPECT_FALSE(r.Err) << r.Err.Text();
    EXPECT_EQ(r.Value, on) << text;
  }
  // A failed read returns false together with the error, so callers must check Err before trusting
  // Value.
  peer.FailWith("read " + std::string(AttoCube::kStatus), 0x745);
  const auto failed = a->GetCompressorState();
  EXPECT_FALSE(failed.Value);
  EXPECT_EQ(failed.Err.Text(), "ads: error 0x745 (timeout)");
  // Close returns the compressor to its unconnected state, so the read fails locally with the same
  // message as before Connect.
  a->Close();
  EXPECT_EQ(a->GetCompressorState().Err.Text(), "no connection made, use .Connect() first");
}

}  // namespace
