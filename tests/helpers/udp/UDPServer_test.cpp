#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <ctime>
#include <thread>
#include <vector>

#include "helpers/udp/CUUDPServer.hpp"
#include "helpers/udp/MCUUDPServer.hpp"
#include "helpers/udp/UDPServer.hpp"
#include "support/UdpPeer.hpp"

namespace {

// A fake board: a UDP socket on loopback with its own ephemeral port.
class FakeBoard : public testsupport::UdpPeer {
 public:
  // The address is loopback plus this peer's port, so it compares equal to the sender address the
  // server reports for datagrams from this board.
  udp::Addr Addr() const { return {INADDR_LOOPBACK, Port()}; }
  // The target port comes before the payload here, the reverse of the underlying Send.
  void SendTo(std::uint16_t port, const std::vector<std::uint8_t>& data) const { Send(data, port); }
  // Next datagram within the deadline, or empty.
  std::vector<std::uint8_t> Recv(int timeoutMs = 2000) const { return Receive(std::chrono::milliseconds(timeoutMs)); }
};

// Port "0" lets the kernel choose a free port, so tests never collide on a fixed number; LocalPort
// returns the chosen one.
std::unique_ptr<udp::UDPServer> OpenLoopback() {
  auto s = udp::UDPServer::Open("0", "127.0.0.1");
  EXPECT_TRUE(s.Ok()) << s.Err().Text();
  return std::move(*s);
}

TEST(UDPServer, PortTexts) {
  // The rejected texts are empty, non-numeric, one past the 16-bit maximum (65536), negative, with
  // trailing text, and far beyond any integer range.
  for (const char* bad : {"", "x", "65536", "-1", "80a", "99999999999"}) {
    EXPECT_FALSE(udp::ParsePort(bad).Ok()) << bad;
  }
  EXPECT_EQ(*udp::ParsePort("5005"), 5005);
  // Zero is a valid port text, which is what lets OpenLoopback ask for an ephemeral port.
  EXPECT_EQ(*udp::ParsePort("0"), 0);
}

TEST(UDPServer, ReadsCutsAndLearnsAddresses) {
  auto s = OpenLoopback();
  FakeBoard a, b;
  a.SendTo(s->LocalPort(), std::vector<std::uint8_t>(800, 1));
  std::array<std::uint8_t, 720> buf{};
  udp::Addr from;
  auto n = s->ReadFrom(buf.data(), buf.size(), from);
  ASSERT_TRUE(n.Ok()) << n.Err().Text();
  // The 800 bytes sent do not fit the 720-byte buffer, so the read returns the truncated length
  // 720, not 800.
  EXPECT_EQ(*n, 720u);  // cut to the buffer
  EXPECT_EQ(from, a.Addr());

  s->RegisterAddr(1, from);
  EXPECT_EQ(s->GetAddr(1), a.Addr());
  // A known board that starts sending from a new port replaces its address.
  s->RegisterAddr(1, b.Addr());
  EXPECT_EQ(s->GetAddr(1), b.Addr());
  EXPECT_FALSE(s->GetAddr(2).has_value());
  // Re-registering id 1 replaced its entry rather than adding a second one, so the table still
  // holds a single client.
  EXPECT_EQ(s->getclients().size(), 1u);
}

TEST(UDPServer, BatchReadTakesEveryQueuedDatagramAsASingleReadWould) {
  auto s = OpenLoopback();
  // A false return means no error, the same convention ReadBatch and SendTo use below; after this
  // call each datagram carries its receive time.
  ASSERT_FALSE(s->EnableReceiveTimes());
  FakeBoard a, b;
  struct Sent {
    const FakeBoard* from;
    std::size_t size;  // bytes sent; an empty datagram is a datagram too
  };
  // The senders alternate. 800 exceeds the 720-byte slot, 0 is an empty datagram, and each
  // datagram is filled with the byte i+1 so its position can be recognised after reading.
  const std::vector<Sent> sent = {{&a, 60}, {&b, 800}, {&a, 0}, {&b, 720}, {&a, 1}};
  // Taken before anything is sent, so every receive time must be at or after it in nanoseconds
  // since the epoch.
  timespec t0{};
  ::clock_gettime(CLOCK_REALTIME, &t0);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    sent[i].from->SendTo(s->LocalPort(), std::vector<std::uint8_t>(sent[i].size, static_cast<std::uint8_t>(i + 1)));
  }
  // Room for three: the rest waits for the next read.
  udp::ReceiveBatch batch(3, 720);
  std::vector<std::size_t> lengths;
  std::vector<udp::Addr> froms;
  // One batch holds at most three datagrams, so the five sent need at least two reads; any count
  // from 1 to 3 per read is accepted.
  while (lengths.size() < sent.size()) {
    ASSERT_FALSE(s->ReadBatch(batch));
    ASSERT_GE(batch.Count(), 1u);
    ASSERT_LE(batch.Count(), 3u);
    for (std::size_t i = 0; i < batch.Count(); ++i) {
      const std::size_t k = lengths.size();
      lengths.push_back(batch.Length(i));
      froms.push_back(batch.From(i));
      if (batch.Length(i) > 0) {
        // The first byte equals the datagram's overall position plus one, which shows the order is
        // kept across batches; empty datagrams have no byte to check.
        EXPECT_EQ(batch.Data(i)[0], k + 1);
      }
      // t0 is converted to nanoseconds, e.g. tv_sec 2 and tv_nsec 5 give 2000000005.
      EXPECT_GE(batch.ReceivedAt(i), std::int64_t(t0.tv_sec) * 1000000000 + t0.tv_nsec);
    }
  }
  // The 800-byte datagram became 720, the 720-byte one fit exactly, and the empty one still counts
  // with length 0.
  EXPECT_EQ(lengths, (std::vector<std::size_t>{60, 720, 0, 720, 1}));  // cut to the room
  EXPECT_EQ(froms, (std::vector<udp::Addr>{a.Addr(), b.Addr(), a.Addr(), b.Addr(), a.Addr()}));

  // Without receive times the times read 0; Shutdown wakes a waiting batch read.
  auto plain = OpenLoopback();
  a.SendTo(plain->LocalPort(), {7});
  ASSERT_FALSE(plain->ReadBatch(batch));
  ASSERT_EQ(batch.Count(), 1u);
  // plain never enabled receive times, so its time reads 0.
  EXPECT_EQ(batch.ReceivedAt(0), 0);
  std::thread reader([&] { EXPECT_TRUE(plain->ReadBatch(batch)); });
  plain->Shutdown();
  reader.join();
  // After the wake-up the batch holds no datagrams.
  EXPECT_EQ(batch.Count(), 0u);
}

TEST(UDPServer, ShutdownWakesReaderAndCloseStopsSends) {
  auto s = OpenLoopback();
  std::thread reader([&] {
    std::array<std::uint8_t, 16> buf{};
    udp::Addr from;
    // The reader blocks on an empty socket; Shutdown must make the read return an error, or join
    // would hang.
    EXPECT_FALSE(s->ReadFrom(buf.data(), buf.size(), from).Ok());
  });
  s->Shutdown();
  reader.join();
  FakeBoard a;
  const std::uint8_t x = 1;
  // After Shutdown sending still succeeds (false is no error); only Close makes SendTo report
  // failure.
  EXPECT_FALSE(s->SendTo(&x, 1, a.Addr()));
  s->Close();
  EXPECT_TRUE(s->SendTo(&x, 1, a.Addr()));
}

TEST(MCUUDPServer, CommandsGoOnlyToLearnedBoards) {
  auto opened = udp::NewMCUUDPCServer("0", "127.0.0.1");
  ASSERT_TRUE(opened.Ok());
  // The wrapper owns its UDPServer and exposes it through Server so board addresses can be
  // registered.
  auto& mcu = **opened;
  FakeBoard m1, m2, m3;
  mcu.Server().RegisterAddr(1, m1.Addr());
  mcu.Server().RegisterAddr(2, m2.Addr());

  EXPECT_FALSE(mcu.SetStatus(2, 100));
  // A status command is two bytes: the board id, then the value.
  EXPECT_EQ(m2.Recv(), (std::vector<std::uint8_t>{2, 100}));
  // A 50 ms wait is enough to show that m1 got nothing, and it keeps negative checks quick.
  EXPECT_TRUE(m1.Recv(50).empty());

  // An MCU never heard from cannot be reached: nothing sent, and not a
  // failure (racks report only some seconds after the start).
  EXPECT_FALSE(mcu.SetStatus(3, 1));
  EXPECT_TRUE(m3.Recv(50).empty());

  mcu.Server().RegisterAddr(3, m3.Addr());
  // One datagram goes to each registered board, and each carries that board's own id.
  EXPECT_FALSE(mcu.SetStatusALL(0));
  EXPECT_EQ(m1.Recv(), (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(m2.Recv(), (std::vector<std::uint8_t>{2, 0}));
  EXPECT_EQ(m3.Recv(), (std::vector<std::uint8_t>{3, 0}));
}

TEST(CUUDPServer, SettingsForUnknownRackAreNotSent) {
  auto opened = udp::NewCUUDPCServer("0", "127.0.0.1");
  ASSERT_TRUE(opened.Ok());
  auto& cu = **opened;
  FakeBoard rack1;
  std::vector<std::uint8_t> record(48, 0x5a);
  // With rack 1 unregistered, the call returns no error and sends nothing.
  EXPECT_FALSE(cu.UpdateConfig(1, record.data(), record.size()));
  EXPECT_TRUE(rack1.Recv(50).empty());
  cu.Server().RegisterAddr(1, rack1.Addr());
  EXPECT_FALSE(cu.UpdateConfig(1, record.data(), record.size()));
  // The record arrives unchanged, all 48 bytes with no header added.
  EXPECT_EQ(rack1.Recv(), record);
}

}  // namespace
