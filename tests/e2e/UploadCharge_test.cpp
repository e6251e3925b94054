// A camera map is charged what its parse takes, not a loose multiple of it:
// on the real program ("-sim", in a network namespace of its own) a dense
// map whose parse takes most of the upload budget is accepted, alone and
// when four of them end at once (each then waits for the room the one
// before gives back).

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/HttpTestClient.hpp"
#include "support/IsolatedNetwork.hpp"
#include "support/ServerProcess.hpp"
#include "support/TempDir.hpp"
#include "support/UploadClients.hpp"

namespace {

using namespace std::chrono_literals;
using namespace testsupport::uploads;

constexpr std::uint16_t kPort = 8080;

std::vector<std::string> ServerArgs(const testsupport::TempDir& dir) {
  return {"-cfgdir", dir / "config", "-logdir", dir / "logs", "-tmpdir", dir / "tmp", "-sim"};
}

// A camera map of `tiles` tiles, one after another, as a script writes it.
std::string Tiles(std::size_t tiles) {
  std::string out = "{";
  for (std::size_t tile = 1; tile <= tiles; ++tile) {
    out += (tile > 1 ? ",\"" : "\"") + std::to_string(tile) + "\":" + std::to_string(tile % 3060 + 1);
  }
  return out + "}";
}

TEST(UploadCharge, DenseMapOf150000TilesIsAcceptedAloneAndFourAtOnceInTurn) {
  QUILLON_RUN_ISOLATED(
      [] {
        testsupport::TempDir dir;
        testsupport::ServerProcess server(QUILLON_BINARY, ServerArgs(dir));
        ASSERT_TRUE(testsupport::WaitForListener(kPort, 60s)) << server.Output();
        const std::string map = Tiles(150000);  // 1.9 MB

        auto alone = testsupport::Fetch(kPort, "POST", "/upload/cameraMap", Form(map), kFormType);
        ASSERT_TRUE(alone);
        EXPECT_EQ(alone->status, 200u) << alone->body;
        EXPECT_EQ(alone->body, kSuccess);
        auto stored = testsupport::Fetch(kPort, "GET", "/download/cameraMap");
        ASSERT_TRUE(stored);
        EXPECT_NE(stored->body.find("\n\t\"150000\": 61,\n"), std::string::npos) << stored->body.substr(0, 80);

        // Four whose bodies end together: one parses while the others wait.
        const Together t = SendTogether(kPort, CameraMapRequest(map), 4, 120s, 240s);
        EXPECT_TRUE(t.allRead) << t.unread << " bytes unread";
        const auto [accepted, other] = Accepted(t.outcomes);
        EXPECT_EQ(accepted, 4) << other;

        EXPECT_TRUE(server.Signal(SIGTERM));
        EXPECT_EQ(server.WaitExit(60s), 0) << server.Output();
      },
      std::chrono::seconds(280));
}

}  // namespace
