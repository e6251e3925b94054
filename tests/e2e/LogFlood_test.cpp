// Floods the board ports of the real program, as a board with a stuck error
// code and a stray host would, and checks that the log keeps its history:
// repeated lines are held back, so the file grows slowly and never rotates.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/IsolatedNetwork.hpp"
#include "support/ServerProcess.hpp"
#include "support/TempDir.hpp"
#include "types/UDPChannelUnitRcv.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::ServerProcess;

// Seconds of flood; QUILLON_FLOOD_SECONDS sets another figure for a manual run.
int FloodSeconds() {
  const char* v = std::getenv("QUILLON_FLOOD_SECONDS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 10;
}

// Sends `datagram` to 127.0.0.1:port as fast as the socket takes it until
// `stop`; `sequenceAt` (when not negative) is the offset of a little-endian
// sequence number stepped in every record of 60 bytes.
std::uint64_t Flood(std::uint16_t port, std::vector<std::uint8_t> datagram, int sequenceAt,
                    const std::atomic<bool>& stop) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  std::uint64_t sent = 0;
  for (std::uint32_t seq = 1; !stop.load(std::memory_order_relaxed); ++seq) {
    if (sequenceAt >= 0) {
      for (std::size_t off = 0; off + types::UDPChannelUnitRcv::Size <= datagram.size();
           off += types::UDPChannelUnitRcv::Size) {
        for (int b = 0; b < 4; ++b) datagram[off + sequenceAt + b] = static_cast<std::uint8_t>(seq >> (8 * b));
      }
    }
    if (::sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) {
      ++sent;
    }
  }
  ::close(s);
  return sent;
}

std::size_t CountOf(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(LogFlood, BoardPortsFloodedLogKeepsItsHistory) {
  const int seconds = FloodSeconds();
  QUILLON_RUN_ISOLATED(
      [seconds] {
        testsupport::TempDir dir;
        ServerProcess server(QUILLON_BINARY,
                             {"-cfgdir", dir / "config", "-logdir", dir / "logs", "-tmpdir", dir / "tmp"});
        ASSERT_TRUE(testsupport::WaitForListener(8080, 30s)) << server.Output();
        const std::string logFile = dir / "logs/server.log";
        const std::string startup = testsupport::ReadFile(logFile);
        ASSERT_NE(startup.find("datastream.store: adding worker 1 12"), std::string::npos) << startup;

        // The twelve channels of the default rack, each record with error code 5.
        std::vector<std::uint8_t> cu(types::UDPChannelUnitRcv::MaxDatagram);
        for (std::uint8_t k = 0; k < 12; ++k) {
          types::UDPChannelUnitRcv r;
          r.McuId = 1;
          r.CuId = static_cast<std::uint8_t>(k + 1);
          r.Error = 5;
          r.Encode(cu.data() + k * types::UDPChannelUnitRcv::Size);
        }
        const std::vector<std::uint8_t> mcu(8, 0x01);  // too short for a microcontroller record

        std::atomic<bool> stop{false};
        std::uint64_t cuSent = 0, mcuSent = 0;
        std::thread cuFlood([&] { cuSent = Flood(5005, cu, 8, stop); });
        std::thread mcuFlood([&] { mcuSent = Flood(5006, mcu, -1, stop); });
        std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the flood's length, not a wait for a result
        stop = true;
        cuFlood.join();
        mcuFlood.join();

        // Still serving, and the log holds every line it held before.
        ASSERT_TRUE(testsupport::WaitForListener(8080, 5s));
        const std::string after = testsupport::ReadFile(logFile);
        ASSERT_EQ(after.compare(0, startup.size(), startup), 0) << "the start-up lines are gone";
        for (const auto& e : std::filesystem::directory_iterator(dir / "logs")) {
          EXPECT_EQ(e.path().filename(), "server.log") << "the log rotated";
        }
        const std::size_t growth = after.size() - startup.size();
        std::cout << "flood of " << seconds << " s: " << cuSent << " CU datagrams, " << mcuSent
                  << " MCU datagrams; log grew by " << growth << " bytes\n";

        // The flood reached the program, and repeated lines were held back.
        EXPECT_GT(CountOf(after, "ERROR Channel MCU:1 CU:12 has error status: 5"), 0u);
        EXPECT_GT(CountOf(after, "WARN Unexpected packet size got=8 expected=16"), 0u);
        EXPECT_GT(CountOf(after, " suppressed="), 0u);
        // Each second at most: for each of the 12 channels its error line,
        // the line on its settings differing from the board's and the
        // correction sent (about 400 bytes together), and a few lines on the
        // rack; without the limit the flood writes megabytes a second.
        EXPECT_LE(growth, static_cast<std::size_t>(seconds + 2) * 8 * 1024);
      },
      std::chrono::seconds(FloodSeconds() + 60));
}

}  // namespace
