// One host attacks the real program ("-sim", in a network namespace of its
// own) while another uses it: slow requests that wait (delayed reboots,
// uploads that trickle in), thousands of streams, dribbled headers and
// WebSockets, idle sockets under a low descriptor limit, big uploads in
// parallel, board-port floods and terminal listeners that never read.
// Throughout each attack and after it the other user's page, "getSettings"
// and "/updates" handshake are each answered within a second, the program
// stays under its memory bound (not measured in a sanitizer build, whose
// memory use is its own), and the lines of its start stay in the log's
// history.
//
// The attacks are brief here; QUILLON_ATTACK_SCALE=full replays them at
// full size (minutes), QUILLON_ATTACK_SECONDS sets their length, and
// bench/exhaustion_bench prints the figures of each.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>

#include "support/Exhaustion.hpp"
#include "support/IsolatedNetwork.hpp"

namespace testsupport::exhaustion {

// An attack is named by its name in a test's output.
void PrintTo(const Attack& a, std::ostream* out) { *out << a.name; }

}  // namespace testsupport::exhaustion

namespace {

namespace attack = testsupport::exhaustion;

class Exhaustion : public ::testing::TestWithParam<attack::Attack> {};

TEST_P(Exhaustion, AnotherUserIsServedThroughout) {
  const attack::Attack& a = GetParam();
  const attack::Scale scale = attack::ScaleFromEnvironment();
  // Start, attack, aftermath, and room for a slow start under a sanitizer.
  const auto limit = scale.flood + scale.aftermath + std::chrono::seconds(120);
  QUILLON_RUN_ISOLATED(
      [&a, &scale] {
        const attack::Report r = attack::RunAttack(a, scale, QUILLON_BINARY);
        std::cout << attack::Describe(r);
        ASSERT_EQ(r.setUp, "");
        EXPECT_TRUE(r.alive);
        EXPECT_FALSE(r.restarted);
        ASSERT_EQ(r.probes.size(), 3u);
        for (const auto& p : r.probes) {
          EXPECT_GT(p.asked, 0) << p.what;
          EXPECT_EQ(p.failed, 0) << p.what << ": " << p.failed << " of " << p.asked
                                 << " not answered within 1 s, first " << p.firstFailure;
        }
        if (!QUILLON_SANITIZED) {
          EXPECT_LT(r.peakKiB, attack::kRssLimitKiB) << "resident memory under the attack";
        }
        EXPECT_TRUE(r.startLost.empty()) << r.startLost.size() << " start-up lines gone from the log, first "
                                         << r.startLost.front();
      },
      std::chrono::duration_cast<std::chrono::seconds>(limit));
}

INSTANTIATE_TEST_SUITE_P(OneHost, Exhaustion, ::testing::ValuesIn(attack::Attacks()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
