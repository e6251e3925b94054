// A count frame's integration size on the real program with simulated racks
// ("-sim"): every frame's counts must fit its size at the channel's rate, so
// that counts / size is the rate a client shows. The integration time is
// switched between 100 ms and 10 ms while the channels count (the window open
// at each switch ends early or runs on to the next boundary), then the racks
// are re-synchronised (the first window after it is partial). Each channel's
// rate is taken from everything it counted over the run; a frame fits when
// its counts lie within six standard deviations of Poisson noise (the rate's
// own uncertainty included) of rate × size. Over the some ten thousand
// windows judged that bound is crossed by chance with a probability below
// one in ten thousand, while a window framed with another size (1 instead
// of 3 to 9, 10 instead of 1 to 9, 10 instead of 8) misses it by many
// deviations for any channel counting some thousands a second.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/CountFrameReader.hpp"
#include "support/HttpTestClient.hpp"
#include "support/IsolatedNetwork.hpp"
#include "support/ServerProcess.hpp"
#include "support/TempDir.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::ServerProcess;

constexpr std::uint16_t kPort = 8080;    // the default: every server has its own namespace
constexpr std::uint32_t kChannels = 12;  // the default channels: rack 1, units 1 to 12

std::vector<std::string> ServerArgs(const testsupport::TempDir& dir) {
  return {"-cfgdir", dir / "config", "-logdir", dir / "logs", "-tmpdir", dir / "tmp", "-sim"};
}

std::string Log(const testsupport::TempDir& dir) { return testsupport::ReadFile(dir / "logs/server.log"); }

nlohmann::json Call(const std::string& method, const std::string& params) {
  auto j = nlohmann::json::parse(testsupport::RpcCall(kPort, method, params), nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.contains("error")) return nlohmann::json("failed");
  return j.value("result", nlohmann::json());
}

using testsupport::CountFrame;

// Frames of `size` whose every channel counts.
std::size_t CountingFramesOfSize(std::span<const CountFrame> frames, std::uint32_t size) {
  return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [&](const CountFrame& f) {
    return f.Size == size && f.Items.size() == kChannels &&
           std::all_of(f.Items.begin(), f.Items.end(), [](const auto& i) { return i.Counts > 0; });
  }));
}

// The windows that do not fit their frame's size at their channels' rates,
// described (the first 20, then how many in all).
std::vector<std::string> Misfits(const std::vector<CountFrame>& frames, std::size_t* judged) {
  std::map<std::uint32_t, double> counted, sequences;  // rank -> totals over the run
  for (const CountFrame& f : frames) {
    for (const auto& [status, rank, c] : f.Items) {
      counted[rank] += c;
      sequences[rank] += f.Size;
    }
  }
  std::vector<std::string> out;
  std::size_t misfits = 0;
  *judged = 0;
  for (const CountFrame& f : frames) {
    for (const auto& [status, rank, c] : f.Items) {
      const double perSequence = counted[rank] / sequences[rank];
      if (perSequence < 1) continue;  // not a counting channel
      ++*judged;
      const double expected = perSequence * f.Size;
      // Poisson variance of the window, plus that of the rate estimate
      // scaled to the window's size.
      const double sd = std::sqrt(expected * (1.0 + f.Size / sequences[rank]));
      if (std::fabs(c - expected) <= 6 * sd + 1) continue;
      if (++misfits <= 20) {
        out.push_back("time " + std::to_string(f.Time) + " size " + std::to_string(f.Size) + " rank " +
                      std::to_string(rank) + ": " + std::to_string(c) + " counts, " + std::to_string(expected) +
                      " expected (" + std::to_string(perSequence * 100) + " Hz)");
      }
    }
  }
  if (misfits > 20) out.push_back("... " + std::to_string(misfits) + " windows in all");
  return out;
}

TEST(WindowSize, EveryFramesCountsFitItsSizeAcrossSwitchesAndAResync) {
  QUILLON_RUN_ISOLATED(
      [] {
        testsupport::TempDir dir;
        ServerProcess server(QUILLON_BINARY, ServerArgs(dir));
        ASSERT_TRUE(testsupport::WaitForListener(kPort, 60s)) << server.Output() << Log(dir);
        // A frame the reader missed while the server had dropped it is
        // simply not judged.
        testsupport::CountFrameReader reader(kPort);
        ASSERT_TRUE(reader.Start());

        // Every channel biased to count (14 uA: on the rising part of each
        // simulated channel's count curve), acquisition on at 100 ms.
        ASSERT_TRUE(Call("setSettings", R"({"backend":{"isRunning":true,"intTime":100}})").is_object());
        ASSERT_TRUE(Call("setBiasCurrent", R"({"ranks":[1,2,3,4,5,6,7,8,9,10,11,12],"value":14})").is_null());
        // The boards count at the new bias once they took the correction:
        // what came before is not judged.
        std::size_t from = reader.Size();
        ASSERT_TRUE(reader.WaitFrom(
            from, [](std::span<const CountFrame> fs) { return CountingFramesOfSize(fs, 10) >= 3; }, 90s))
            << Log(dir);
        const std::size_t judgedFrom = reader.Size();

        // 100 -> 10 -> 100 ms five times, each setting held for 2 s of
        // windows (200 of 10 ms, 20 of 100 ms) as the reader sees them, so a
        // slow machine takes longer but plays the same scenario.
        for (int round = 0; round < 5; ++round) {
          for (const auto& [ms, size, windows] : {std::tuple{10, 1u, 200u}, std::tuple{100, 10u, 20u}}) {
            from = reader.Size();
            ASSERT_TRUE(Call("setSettings", R"({"backend":{"intTime":)" + std::to_string(ms) + "}}").is_object());
            ASSERT_TRUE(reader.WaitFrom(
                from,
                [size = size, windows = windows](std::span<const CountFrame> fs) {
                  return CountingFramesOfSize(fs, size) >= windows;
                },
                120s))
                << "round " << round << ", " << ms << " ms\n"
                << Log(dir);
          }
        }

        // A sync command restarts the racks' counters: the program starts
        // over at the new sequence, and the first window after it holds only
        // part of 100 ms (sequences 2 to 9 of the restarted counter). Its
        // frame must say so; the windows are judged whatever it says. A
        // reader dropped just then misses that frame: the sync is sent again.
        bool partialSeen = false;
        for (int attempt = 0; attempt < 3 && !partialSeen; ++attempt) {
          from = reader.Size();
          ASSERT_TRUE(Call("setMcuStatus", R"({"id":1,"status":1})").is_null());
          partialSeen = reader.WaitFrom(
              from,
              [](std::span<const CountFrame> fs) {
                const auto partial =
                    std::find_if(fs.begin(), fs.end(), [](const CountFrame& f) { return f.Size < 10; });
                return partial != fs.end() && CountingFramesOfSize(fs.subspan(partial - fs.begin() + 1), 10) >= 3;
              },
              20s);
        }
        EXPECT_TRUE(partialSeen) << "no partial window after the sync command";

        reader.Stop();
        const std::vector<CountFrame> frames = reader.Frames(judgedFrom);
        std::size_t judged = 0;
        const std::vector<std::string> misfits = Misfits(frames, &judged);
        EXPECT_TRUE(misfits.empty()) << "frames whose counts do not fit their size:\n"
                                     << [&] {
                                          std::string s;
                                          for (const auto& m : misfits) s += "  " + m + "\n";
                                          return s;
                                        }();
        std::map<std::uint32_t, int> sizes;
        for (const CountFrame& f : frames) ++sizes[f.Size];
        std::string seen = "frames " + std::to_string(frames.size()) + ", windows judged " + std::to_string(judged) +
                           ", reader reconnects " + std::to_string(reader.Reconnects()) + "; frames by size:";
        for (const auto& [size, n] : sizes) seen += " " + std::to_string(size) + ":" + std::to_string(n);
        std::printf("%s\n", seen.c_str());
        EXPECT_GT(judged, 0u);

        ASSERT_TRUE(server.Signal(SIGTERM));
        EXPECT_EQ(server.WaitExit(30s), 0) << server.Output();
      },
      std::chrono::seconds(280));
}

}  // namespace
