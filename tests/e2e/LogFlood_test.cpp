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
#include <tuple>
#include <vector>

#include "support/Eventually.hpp"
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

// The log's start-up lines, once the line of the last channel worker is in
// the file (lines reach the file from the log's own thread).
std::string StartupLines(const std::string& logFile) {
  std::string text;
  testsupport::Eventually([&] {
    text = testsupport::ReadFile(logFile);
    return text.find("datastream.store: adding worker 1 12") != std::string::npos;
  });
  return text;
}

// The program with its directories, once it serves and its start-up lines are in the log.
struct Started {
  testsupport::TempDir dir;
  ServerProcess server{QUILLON_BINARY, {"-cfgdir", dir / "config", "-logdir", dir / "logs", "-tmpdir", dir / "tmp"}};
  std::string logFile = dir / "logs/server.log";
  std::string startup;

  bool Ready() {
    if (!testsupport::WaitForListener(8080, 30s)) return false;
    startup = StartupLines(logFile);
    return true;
  }
};

// Floods for `seconds` from one thread per (port, datagram, sequence offset).
void FloodFor(int seconds, const std::vector<std::tuple<std::uint16_t, std::vector<std::uint8_t>, int>>& floods,
              std::vector<std::uint64_t>& sent) {
  std::atomic<bool> stop{false};
  sent.assign(floods.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < floods.size(); ++i) {
    threads.emplace_back([&, i] {
      const auto& [port, datagram, sequenceAt] = floods[i];
      sent[i] = Flood(port, datagram, sequenceAt, stop);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the flood's length, not a wait for a result
  stop = true;
  for (auto& t : threads) t.join();
}

// The log still starts with `startup`, and nothing rotated.
void ExpectHistoryKept(const testsupport::TempDir& dir, const std::string& startup, const std::string& after) {
  ASSERT_EQ(after.compare(0, startup.size(), startup), 0) << "the start-up lines are gone";
  for (const auto& e : std::filesystem::directory_iterator(dir / "logs")) {
    EXPECT_EQ(e.path().filename(), "server.log") << "the log rotated";
  }
}

// Whole seconds since `t`, rounded up.
std::size_t SecondsSince(std::chrono::steady_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
  return static_cast<std::size_t>((ms + 999) / 1000);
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
        Started run;
        ASSERT_TRUE(run.Ready()) << run.server.Output();
        ASSERT_NE(run.startup.find("datastream.store: adding worker 1 12"), std::string::npos) << run.startup;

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

        std::vector<std::uint64_t> sent;
        const auto floodBegan = std::chrono::steady_clock::now();
        FloodFor(seconds, {{5005, cu, 8}, {5006, mcu, -1}}, sent);
        const std::uint64_t cuSent = sent[0], mcuSent = sent[1];

        // Still serving, and the log holds every line it held before.
        ASSERT_TRUE(testsupport::WaitForListener(8080, 5s));
        const std::string after = testsupport::ReadFile(run.logFile);
        const std::size_t lasted = SecondsSince(floodBegan);
        ExpectHistoryKept(run.dir, run.startup, after);
        const std::size_t growth = after.size() - run.startup.size();
        std::cout << "flood of " << seconds << " s: " << cuSent << " CU datagrams, " << mcuSent
                  << " MCU datagrams; log grew by " << growth << " bytes\n";

        // The flood reached the program, and repeated lines were held back.
        EXPECT_GT(CountOf(after, "ERROR Channel MCU:1 CU:12 has error status: 5"), 0u);
        EXPECT_GT(CountOf(after, "WARN Unexpected packet size got=8 expected=16"), 0u);
        EXPECT_GT(CountOf(after, " suppressed="), 0u);
        // Each second at most: for each of the 12 channels its error line,
        // the line on its settings differing from the board's and the
        // correction sent (about 400 bytes together), and a few lines on the
        // rack; without the limit the flood writes megabytes a second. The
        // seconds are those from the flood's start to the reading of the
        // log: a program behind its sockets goes on with the flood after
        // the sender stopped.
        EXPECT_LE(growth, (lasted + 2) * 8 * 1024);
      },
      std::chrono::seconds(FloodSeconds() + 60));
}

// Datagrams of 101 bytes naming rack 1: a length no board sends, each one
// an error line of the channel-unit link without the limit.
TEST(LogFlood, WrongSizedDatagramsLeaveTheStartUpLinesInTheLog) {
  const int seconds = FloodSeconds();
  QUILLON_RUN_ISOLATED(
      [seconds] {
        Started run;
        ASSERT_TRUE(run.Ready()) << run.server.Output();

        std::vector<std::uint8_t> garbage(101, 0xA5);
        garbage[0] = 1;
        std::vector<std::uint64_t> sent;
        const auto floodBegan = std::chrono::steady_clock::now();
        FloodFor(seconds, {{5005, garbage, -1}, {5005, garbage, -1}}, sent);

        ASSERT_TRUE(testsupport::WaitForListener(8080, 5s));
        // The flood's lines reached the file before this is read.
        std::string after;
        ASSERT_TRUE(testsupport::Eventually([&] {
          after = testsupport::ReadFile(run.logFile);
          return CountOf(after, " suppressed=") > 0;
        })) << after.substr(run.startup.size());
        const std::size_t lasted = SecondsSince(floodBegan);
        ExpectHistoryKept(run.dir, run.startup, after);
        const std::size_t growth = after.size() - run.startup.size();
        std::cout << "flood of " << seconds << " s: " << sent[0] + sent[1] << " datagrams of 101 bytes; log grew by "
                  << growth << " bytes\n";
        EXPECT_GT(CountOf(after, "ERROR Messages is of wrong size. Should be of N*60"), 0u);
        // One line a second at most, over the seconds from the flood's start
        // to the reading of the log.
        EXPECT_LE(CountOf(after, "ERROR Messages is of wrong size. Should be of N*60"), lasted + 2);
        EXPECT_LE(growth, (lasted + 2) * 1024);
      },
      std::chrono::seconds(FloodSeconds() + 60));
}

}  // namespace
