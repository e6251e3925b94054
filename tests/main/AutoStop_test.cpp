/*
 * Tests the automatic stop end to end. An HDF5 recording with a small size limit is connected to
 * the application context by WireAutoStop. Writing past the limit must stop the recording and send
 * exactly one JSON-RPC stopRecording notification, carrying the reason, to the updates clients.
 */
#include <gtest/gtest.h>

#include "caching/HDF5Context.hpp"
#include "main/Application.hpp"
#include "support/FakeBroadcaster.hpp"
#include "support/TempDir.hpp"

namespace {

// A recording that reaches its (small) size limit stops by itself and every
// "/updates" client receives "stopRecording" with the reason.
TEST(AutoStop, LimitStopReachesTheUpdatesClients) {
  testsupport::TempDir dir;
  caching::RecordingLimits limits;
  // A short flush period gets written data into the file soon after Write.
  limits.FlushPeriod = std::chrono::milliseconds(10);
  // 1 << 20 bytes is the limit that the reason text reports as "1 MB".
  limits.MaxFileSize = 1 << 20;
  // Zero free space required keeps disk space from being the reason for the stop.
  limits.MinFreeSpace = 0;
  auto rec = caching::NewHDF5Recording(dir / "recording.h5", {{1, {1, 1}}}, limits);
  ASSERT_TRUE(rec);
  auto ctx = std::make_shared<shared::AppContext>();
  auto updates = std::make_shared<testsupport::FakeBroadcaster>();
  ctx->WSClients.Updates = updates;
  ctx->Recorder = *rec;
  app::WireAutoStop(**rec, ctx);
  (*rec)->Start();
  (*rec)->Write(1, std::vector<helpers::IntegratedData>(70000, helpers::IntegratedData{0, 1, 3}));
  const auto texts = updates->WaitForTexts(1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(
      texts[0],
      R"({"jsonrpc":"2.0","method":"stopRecording","params":{"reason":"Maximum recording size (1 MB) reached, recording stopped."}})");
  EXPECT_FALSE((*rec)->IsRunning());
  (*rec)->Stop();
}

}  // namespace
