// Files in and out on the real program ("-sim"), each run in a network
// namespace of its own: a settings import restarts the process in place with
// the imported document in force, also over a save that was pending; a
// 50 MiB upload streams through without the process ever holding it whole.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/HttpTestClient.hpp"
#include "support/IsolatedNetwork.hpp"
#include "support/ServerProcess.hpp"
#include "support/TempDir.hpp"
#include "support/UploadClients.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::uploads::PeakResidentKiB;
using testsupport::ServerProcess;

constexpr std::uint16_t kPort = 8080;

std::vector<std::string> ServerArgs(const testsupport::TempDir& dir) {
  return {"-cfgdir", dir / "config", "-logdir", dir / "logs", "-tmpdir", dir / "tmp", "-sim"};
}

// One JSON-RPC call; the reply's "result" (null when there is none).
nlohmann::json Call(const std::string& method, const std::string& params) {
  auto j = nlohmann::json::parse(testsupport::RpcCall(kPort, method, params), nullptr, false);
  if (j.is_discarded() || !j.contains("result")) return nlohmann::json();
  return j["result"];
}

std::optional<testsupport::HttpReply> Upload(const std::string& target, const std::string& fileName,
                                             const std::string& content) {
  const std::string body = "--f0rm\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
                           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--f0rm--\r\n";
  return testsupport::Fetch(kPort, "POST", target, body, "Content-Type: multipart/form-data; boundary=f0rm\r\n");
}


TEST(FileTransfer, SettingsImportRestartsInPlaceAndWinsOverAPendingSave) {
  QUILLON_RUN_ISOLATED(
      [] {
        testsupport::TempDir dir;
        ServerProcess server(QUILLON_BINARY, ServerArgs(dir));
        ASSERT_TRUE(testsupport::WaitForListener(kPort, 60s)) << server.Output();
        const pid_t pid = server.Pid();

        auto current = testsupport::Fetch(kPort, "GET", "/download/config");
        ASSERT_TRUE(current && current->status == 200u);
        auto doc = nlohmann::json::parse(current->body);
        ASSERT_EQ(doc["backend"]["timezone"], "Europe/Amsterdam");
        doc["backend"]["timezone"] = "Europe/London";

        // A change whose debounced save (3 s) falls due while the import
        // waits its 1 s before the restart: the import must stay what is on
        // disk.
        ASSERT_FALSE(Call("setSettings", R"({"backend":{"timezone":"Europe/Paris"}})").is_null());
        std::this_thread::sleep_for(2500ms);  // places the pending save inside the import's wait
        auto r = Upload("/upload/config", "imported.json", doc.dump(1, '\t'));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200u);
        EXPECT_EQ(r->body, R"({"status":"success"})");

        // The same process, a new image: it starts again and serves.
        ASSERT_TRUE(server.WaitStdOutCount("Restarting...\n", 1, 30s)) << server.Output();
        ASSERT_TRUE(server.WaitStdOutCount("Setting up logger...\n", 2, 60s)) << server.Output();
        EXPECT_EQ(server.Pid(), pid);
        EXPECT_EQ(::kill(pid, 0), 0);
        ASSERT_TRUE(testsupport::WaitForListener(kPort, 60s)) << server.Output();
        const auto settings = Call("getSettings", "null");
        ASSERT_FALSE(settings.is_null());
        EXPECT_EQ(settings["backend"]["timezone"], "Europe/London");
        const auto onDisk = nlohmann::json::parse(testsupport::ReadFile(dir / "config/config.json"), nullptr, false);
        ASSERT_FALSE(onDisk.is_discarded());
        EXPECT_EQ(onDisk["backend"]["timezone"], "Europe/London");

        EXPECT_TRUE(server.Signal(SIGTERM));
        EXPECT_EQ(server.WaitExit(60s), 0) << server.Output();
      },
      std::chrono::seconds(240));
}

TEST(FileTransfer, FiftyMiBUploadIsNeverHeldWholeInMemory) {
  QUILLON_RUN_ISOLATED(
      [] {
        testsupport::TempDir dir;
        ServerProcess server(QUILLON_BINARY, ServerArgs(dir));
        ASSERT_TRUE(testsupport::WaitForListener(kPort, 60s)) << server.Output();
        // A small upload first, so the parts of the path are all in use.
        auto warm = Upload("/upload/nosuchtype", "a.bin", std::string(100000, 'w'));
        ASSERT_TRUE(warm);
        EXPECT_EQ(warm->status, 400u);
        const long before = PeakResidentKiB(server.Pid());
        ASSERT_GT(before, 0);

        // The whole body just under the 50 MiB limit; the file is taken in
        // full before the type is refused.
        constexpr std::size_t kLimit = 50u * 1024 * 1024;
        std::string content(kLimit - 200, '\0');
        for (std::size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>(i / 4096);
        auto r = Upload("/upload/nosuchtype", "big.bin", content);
        ASSERT_TRUE(r) << server.Output();
        EXPECT_EQ(r->status, 400u);
        EXPECT_EQ(r->body, R"({"error":"invalid request"})");
        // Held whole, the body alone would grow the peak by 50 MiB. Streamed
        // to disk in pieces of 64 KiB it grows by what the path holds at once
        // (a few hundred KiB), and under a sanitizer also by what the body's
        // eight hundred reads freed, which it keeps from reuse for a while
        // (about 1 MiB): the bound is far from both.
        const long after = PeakResidentKiB(server.Pid());
        std::cout << "peak resident grew by " << after - before << " KiB\n";
        EXPECT_LT(after - before, 16 * 1024) << "peak resident grew from " << before << " KiB to " << after << " KiB";

        EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp/uploads"));

        EXPECT_TRUE(server.Signal(SIGTERM));
        EXPECT_EQ(server.WaitExit(60s), 0) << server.Output();
      },
      std::chrono::seconds(240));
}

}  // namespace
