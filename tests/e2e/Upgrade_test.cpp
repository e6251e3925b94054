// A firmware upgrade on the real program ("-sim") in a network namespace of
// its own, with a fake installer first on PATH: a "/terminal_output" client
// sees every output line in order, then the reboot line and the end; a second
// upload during the installation is refused and the stored image stays.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "support/HttpTestClient.hpp"
#include "support/IsolatedNetwork.hpp"
#include "support/ServerProcess.hpp"
#include "support/TempDir.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 8080;

std::string Image(char fill) {
  std::string image(4096, fill);
  image.replace(0, 7, "OpenWrt");
  image.replace(1000, 4, "hsqs");
  return image;
}

std::optional<testsupport::HttpReply> UploadImage(const std::string& image, const std::string& query = {}) {
  const std::string body =
      "--fw\r\nContent-Disposition: form-data; name=\"file\"; filename=\"openwrt.img.gz\"\r\n\r\n" + image +
      "\r\n--fw--\r\n";
  return testsupport::Fetch(kPort, "POST", "/upload/upgrade" + query, body,
                            "Content-Type: multipart/form-data; boundary=fw\r\n");
}

TEST(Upgrade, TerminalStreamsTheInstallerAndASecondUploadIsRefused) {
  QUILLON_RUN_ISOLATED(
      [] {
        testsupport::TempDir dir;
        const std::string bin = dir / "bin";
        ::mkdir(bin.c_str(), 0755);
        // Prints on both outputs, one line with CR LF, waits for the test's
        // go, then a 2 MiB line and more output, and fails.
        testsupport::WriteFile(
            bin + "/sysupgrade",
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir / "args") +
                "'\necho 'step 1'\nprintf 'step 2\\r\\n'\necho 'on stderr' >&2\n"
                "n=0; while [ ! -e '" +
                (dir / "go") +
                "' ] && [ $n -lt 300 ]; do sleep 0.1; "
                "n=$((n+1)); done\n"
                "head -c 2097152 /dev/zero | tr '\\0' x; echo; echo 'after the long line'\nexit 1\n");
        ::chmod((bin + "/sysupgrade").c_str(), 0755);
        ::setenv("PATH", (bin + ":" + ::getenv("PATH")).c_str(), 1);

        testsupport::ServerProcess server(
            QUILLON_BINARY, {"-sim", "-cfgdir", dir / "config", "-logdir", dir / "logs", "-tmpdir", dir / "tmp"});
        ASSERT_TRUE(testsupport::WaitForListener(kPort, 30s)) << server.Output();

        testsupport::HttpConn terminal(kPort);
        ASSERT_TRUE(terminal.Send("GET /terminal_output HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(terminal.ReadUntil("\r\n\r\n", 10s));

        auto r = UploadImage(Image('a'), "?reset=true");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200u);
        EXPECT_EQ(r->body, R"({"message":"Firmware validated, starting upgrade..."})");
        ASSERT_TRUE(terminal.ReadUntil("data: on stderr\n\n", 15s)) << terminal.Received() << server.Output();

        auto second = UploadImage(Image('b'));
        ASSERT_TRUE(second);
        EXPECT_EQ(second->status, 409u);
        EXPECT_EQ(second->body, R"({"error":"upgrade already running"})");
        const std::string stored = dir / "tmp/uploads/upgrade.img.gz";
        EXPECT_EQ(testsupport::ReadFile(stored), Image('a'));

        testsupport::WriteFile(dir / "go", "");
        ASSERT_TRUE(terminal.ReadUntil("0\r\n\r\n", 30s)) << server.Output();
        const std::string& got = terminal.Received();
        const std::string body = got.substr(got.find("\r\n\r\n") + 4);
        EXPECT_EQ(body,
                  "e\r\ndata: step 1\n\n\r\ne\r\ndata: step 2\n\n\r\n11\r\ndata: on stderr\n\n\r\n"
                  "2e\r\ndata: Rebooting... May take a few minutes...\n\n\r\n0\r\n\r\n");
        EXPECT_EQ(testsupport::ReadFile(dir / "args"), "-v\n-n\n" + stored + "\n");

        // The manager is free again: a new upload starts a new installation.
        auto third = UploadImage(Image('c'));
        ASSERT_TRUE(third);
        EXPECT_EQ(third->status, 200u);
        EXPECT_TRUE(server.Signal(SIGTERM));
        EXPECT_TRUE(server.WaitExit(20s).has_value()) << server.Output();
      },
      std::chrono::seconds(120));
}

}  // namespace
