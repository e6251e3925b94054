// Builds the whole application in the test process, as the entry point does
// (composition root, then start), with simulated racks, and drives it through
// its model while a "/counts" client watches the count stream. Each test runs
// in a child process of its own (the application is never destroyed, as in
// the program), with the listener, the links and the simulated boards on free
// ports of loopback: no privileges needed.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/websocket/error.hpp>

#include "dto/ChannelUnit.hpp"
#include "helpers/LittleEndian.hpp"
#include "main/Application.hpp"
#include "main/Options.hpp"
#include "shared/AppContext.hpp"
#include "shared/Backend.hpp"
#include "shared/ChannelUnit.hpp"
#include "shared/Settings.hpp"
#include "support/Eventually.hpp"
#include "support/IsolatedNetwork.hpp"
#include "support/TempDir.hpp"
#include "support/WsTestClient.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChannels = 12;    // the default settings: rack 1, channel units 1 to 12
constexpr std::uint32_t kIntSize = 100;  // default integration size, sequences of 10 ms

struct CountItem {
  std::uint8_t status = 0;
  std::uint32_t rank = 0;
  std::uint32_t counts = 0;
};

struct CountFrame {
  std::int64_t time = 0;  // Unix ms
  std::uint32_t intSize = 0;
  std::vector<CountItem> items;

  bool AllCounts(bool nonZero) const {
    for (const auto& i : items) {
      if ((i.counts != 0) != nonZero) return false;
    }
    return true;
  }
  std::string Describe() const {
    std::ostringstream s;
    s << "time " << time << " intSize " << intSize << " items";
    for (const auto& i : items) s << " [" << i.rank << " st " << int(i.status) << " n " << i.counts << "]";
    return s.str();
  }
};

// A count frame: first byte 0, then time, integration size and 9 bytes per item.
std::optional<CountFrame> ParseCountFrame(const std::string& bytes) {
  if (bytes.size() < 13 || bytes[0] != 0 || (bytes.size() - 13) % 9 != 0) return std::nullopt;
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  CountFrame f;
  f.time = helpers::le::GetI64(p + 1);
  f.intSize = helpers::le::GetU32(p + 9);
  for (std::size_t at = 13; at < bytes.size(); at += 9) {
    f.items.push_back({p[at], helpers::le::GetU32(p + at + 1), helpers::le::GetU32(p + at + 5)});
  }
  return f;
}

// Reads the stream until `n` consecutive full count frames (every channel,
// each window following the one before) have arrived, or the deadline
// passes. Until the simulated racks are synchronised (the first MCU record,
// about 6 s after start), frames may be partial or the windows may restart.
::testing::AssertionResult ReadSteadyFrames(testsupport::WsTestClient& client, std::size_t n,
                                            Clock::time_point deadline, std::vector<CountFrame>& run) {
  run.clear();
  std::string last;
  while (run.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ::testing::AssertionFailure() << "no steady count frames in time; last: " << last;
    const testsupport::WsRead r = client.Read(left);
    if (!r.frame) {
      return ::testing::AssertionFailure() << "stream ended or timed out (" << r.ec.message() << "); last: " << last;
    }
    if (!r.frame->binary) return ::testing::AssertionFailure() << "text frame on /counts: " << r.frame->data;
    auto f = ParseCountFrame(r.frame->data);
    if (!f) {
      last = "a frame of " + std::to_string(r.frame->data.size()) + " bytes, first byte " +
             std::to_string(r.frame->data.empty() ? -1 : int(r.frame->data[0]));
      run.clear();
      continue;
    }
    last = std::to_string(r.frame->data.size()) + " bytes: " + f->Describe();
    const bool full = r.frame->data.size() == 13 + 9 * kChannels;
    const bool follows = !run.empty() && f->time == run.back().time + std::int64_t{kIntSize} * 10;
    if (!full) {
      run.clear();
    } else if (follows) {
      run.push_back(std::move(*f));
    } else {
      run.assign(1, std::move(*f));
    }
  }
  return ::testing::AssertionSuccess();
}

void ExpectEveryChannelOnce(const CountFrame& f) {
  std::set<std::uint32_t> ranks;
  for (const auto& i : f.items) ranks.insert(i.rank);
  std::set<std::uint32_t> want;
  for (std::uint32_t r = 1; r <= kChannels; ++r) want.insert(r);
  EXPECT_EQ(ranks, want) << f.Describe();
}

// The application built and started as the entry point does (composition
// root, then start) with the default settings, a "/counts" client connected
// and acquisition on. Each test below runs one in its own namespace.
class RunningApp {
 public:
  void Start() {
    app::Options opts;
    opts.Sim = true;
    opts.CfgDir = dir / "config";
    opts.LogDir = dir / "logs";
    opts.TmpDir = dir / "tmp";
    app::Ports ports;
    ports.CULink = "0";
    ports.MCULink = "0";
    ports.LinkHost = "127.0.0.1";
    ports.SimulatedBoards = 0;
    ports.FreeHTTPPort = true;

    auto built = app::NewApplication(opts, ports);
    ASSERT_TRUE(built) << built.Err().Text();
    // The simulated boards run until the process ends and keep what they
    // were given, so the application is never destroyed (as in the program).
    ctx_ = new std::shared_ptr<shared::AppContext>(built->Context);
    ASSERT_TRUE(Ctx().Settings);
    ASSERT_EQ(Ctx().Settings->Channels.Size(), kChannels);
    ASSERT_EQ(Ctx().Settings->Backend->IntSize.load(), kIntSize);

    const helpers::Error started = Ctx().Start();
    ASSERT_FALSE(started) << started.Text();
    ASSERT_TRUE(testsupport::Eventually([&] { return built->HTTPPort() != 0; }, 20s));
    port = built->HTTPPort();
    ASSERT_TRUE(testsupport::WaitForListener(port, 20s));

    ASSERT_FALSE(counts.Connect(port, "/counts"));
    Ctx().Settings->Backend->IsRunning = true;
  }

  shared::AppContext& Ctx() { return **ctx_; }

  testsupport::TempDir dir;
  testsupport::WsTestClient counts;
  std::uint16_t port = 0;  // of the HTTP listener

 private:
  std::shared_ptr<shared::AppContext>* ctx_ = nullptr;
};

// Runs `body` on a started application in a process of its own.
void WithRunningApp(const std::function<void(RunningApp&)>& body, std::chrono::seconds timeout = 55s) {
  QUILLON_RUN_IN_CHILD(
      [&body] {
        RunningApp app;
        ASSERT_NO_FATAL_FAILURE(app.Start());
        body(app);
      },
      timeout);
}

TEST(InProcess, IdleChannelsSendOneFullFramePerWindowWithoutCounts) {
  WithRunningApp([](RunningApp& app) {
    // At the default bias (0 A) no channel counts.
    std::vector<CountFrame> run;
    ASSERT_TRUE(ReadSteadyFrames(app.counts, 4, Clock::now() + 30s, run));
    for (const auto& f : run) {
      SCOPED_TRACE(f.Describe());
      // A frame's size is the sequences its windows hold: the default size,
      // or fewer when a busy machine lost some of the window's datagrams.
      EXPECT_GE(f.intSize, 1u);
      EXPECT_LE(f.intSize, kIntSize);
      ExpectEveryChannelOnce(f);
      EXPECT_TRUE(f.AllCounts(false));
    }
    // One frame per integration window of 1 s: the four frames name four
    // windows, each the one after the frame before. (When they arrive says
    // nothing: a program behind its boards sends them in a burst.)
    for (std::size_t k = 1; k < run.size(); ++k) {
      EXPECT_EQ(run[k].time, run[k - 1].time + std::int64_t{kIntSize} * 10) << run[k].Describe();
    }
  });
}

TEST(InProcess, BiasedChannelsCountOverTheWholeWindowWindowAfterWindow) {
  WithRunningApp(
      [](RunningApp& app) {
        shared::AppContext& ctx = app.Ctx();

        // 14 uA through the default bias resistance is about 0.98 V on the
        // detector: below the switching voltage of every simulated channel, on
        // the rising part of its count curve. The link sends the new settings
        // to the boards as a correction.
        for (std::uint32_t rank = 1; rank <= kChannels; ++rank) {
          auto ch = ctx.Settings->Channels.Get(rank);
          ASSERT_TRUE(ch) << rank;
          dto::ChannelUnit rec;
          rec.BiasI = 14e-6f;
          const helpers::Error err = ch->ParseRequest(rec);
          ASSERT_FALSE(err) << rank << ": " << err.Text();
          EXPECT_NEAR(ch->Load().BiasV, 14e-6f * 69900.0f, 1e-4f);
        }

        // The bias reaches each channel at some moment of a window: the first
        // window in which every channel counts may hold only part of a window's
        // counts. The one after it was biased from its start on. Three windows
        // in a row in which every channel counts, then, and the last two are
        // judged whole. A run that breaks (a window without counts, or windows
        // that start over because the simulated boards fell behind their pace
        // on a busy machine) is read again.
        const auto until = Clock::now() + 90s;
        std::vector<CountFrame> counting;  // consecutive full frames in which every channel counts
        while (counting.size() < 3) {
          std::vector<CountFrame> run;
          ASSERT_TRUE(ReadSteadyFrames(app.counts, 1, until, run)) << counting.size() << " counting windows in a row";
          const bool follows = !counting.empty() && run[0].time == counting.back().time + std::int64_t{kIntSize} * 10;
          // A window that lost some of its datagrams names the fewer
          // sequences it holds: it breaks the run like a window without counts.
          const bool whole = run[0].intSize == kIntSize;
          if (!follows || !whole) counting.clear();
          if (whole && run[0].AllCounts(true)) counting.push_back(std::move(run[0]));
        }
        for (std::size_t k = 1; k < counting.size(); ++k) {
          const CountFrame& f = counting[k];
          SCOPED_TRACE(f.Describe());
          EXPECT_EQ(f.intSize, kIntSize);
          ExpectEveryChannelOnce(f);
          for (const auto& i : f.items) {
            // Summed over 100 sequences of 10 ms, not one sequence's reading.
            EXPECT_GT(i.counts, 100u) << i.rank;
            EXPECT_LT(i.counts, 100u * 2000u) << i.rank;
          }
        }
      },
      120s);  // the wait for three whole windows in a row on a busy machine
}

TEST(InProcess, AcquisitionOffSilencesTheStream) {
  WithRunningApp([](RunningApp& app) {
    std::vector<CountFrame> run;
    ASSERT_TRUE(ReadSteadyFrames(app.counts, 1, Clock::now() + 30s, run));

    // Acquisition off: the stream falls silent (a frame already on its way
    // may still come), though the boards keep sending.
    app.Ctx().Settings->Backend->IsRunning = false;
    int late = 0;
    for (;;) {
      const testsupport::WsRead r = app.counts.Read(2500ms);
      if (r.TimedOut()) break;
      ASSERT_TRUE(r.frame) << r.ec.message();
      ASSERT_LE(++late, 1) << "count frames go on with acquisition off";
    }
  });
}

TEST(InProcess, CloseEndsTheStreamsNormallyWithinTheGrace) {
  WithRunningApp([](RunningApp& app) {
    const testsupport::WsRead first = app.counts.Read(20s);  // the stream is live
    ASSERT_TRUE(first.frame) << first.ec.message();

    // The close ends the open streams with a normal closure and finishes
    // well within the HTTP server's 5 s grace. The clients keep reading
    // meanwhile, as browsers do, and so answer the closing handshake.
    testsupport::WsTestClient updates;
    ASSERT_FALSE(updates.Connect(app.port, "/updates"));
    testsupport::WsRead ends[2];
    std::thread readers[2];
    testsupport::WsTestClient* clients[2] = {&app.counts, &updates};
    for (int i = 0; i < 2; ++i) {
      readers[i] = std::thread([&ends, &clients, i] { ends[i] = clients[i]->ReadToEnd(nullptr, 15s); });
    }
    const auto closing = Clock::now();
    app.Ctx().Close();
    const auto took = Clock::now() - closing;
    for (auto& t : readers) t.join();
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    for (const auto& end : ends) {
      EXPECT_EQ(end.ec, boost::beast::websocket::error::closed) << end.ec.message();
      EXPECT_EQ(end.closeCode, 1000);
    }
    EXPECT_FALSE(testsupport::WaitForListener(app.port, 0ms)) << "still listening after the close";
  });
}

}  // namespace
