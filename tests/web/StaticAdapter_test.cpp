/*
 * Tests two ways of serving the interface's static files: StaticAdapter, built from a table of
 * embedded files rooted at "static/", and DocsDiskHandler, which reads the manual from a
 * directory. Each test starts a real web::Server on a free loopback port through StaticServer and
 * registers its routes. It then sends HTTP requests with Fetch and compares status, body and
 * headers against a table of cases. StaticAdapter returns a result that is checked with Ok()
 * before it is dereferenced, and it fails when the tree lacks static/index.html. One test ties the
 * built-in embedded tree to the files under web/static in the source checkout.
 */
#include "web/StaticAdapter.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/HttpTestClient.hpp"
#include "support/TempDir.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Fetch;
using web::Context;
using web::EmbeddedFile;

constexpr std::int64_t kTime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

// The other/index.html entry lies outside "static/" and must never be reachable. favicon and blob
// hold NUL and non-text bytes, which checks that binary bodies arrive intact and take their type
// from the extension. app.js is one second newer so that its Last-Modified can be told apart.
const EmbeddedFile kTree[] = {
    {"static/index.html", "<!DOCTYPE html><title>entry</title>", kTime},
    {"static/app.js", "console.log(1)", kTime + 1},
    {"static/docs/index.html", "<p>manual</p>", kTime},
    {"static/docs/guide.md", "# guide", kTime},
    {"static/assets/x.css", "p{}", kTime},
    {"static/favicon.ico", std::string_view("\0\0\1\0", 4), kTime},
    {"static/blob", std::string_view("\x01\x02\x03", 3), kTime},
    {"other/index.html", "not in the sub-tree", kTime},
};

// Runs the route callback before starting the server, so every route exists before the first
// request. A truthy error from StartOnFreePort throws, which fails the test during setup. The
// destructor waits up to five seconds for shutdown and ignores the result.
class StaticServer {
 public:
  explicit StaticServer(const std::function<void(web::Server&)>& routes) {
    routes(server_);
    if (server_.StartOnFreePort("127.0.0.1")) throw std::runtime_error("start failed");
  }
  ~StaticServer() { (void)server_.Shutdown(5s); }
  std::uint16_t Port() const { return server_.Port(); }

 private:
  web::Server server_;
};

// One request and the reply it must get; contentType is compared exactly, including the charset.
struct StaticCase {
  std::string method;
  std::string target;
  unsigned status;
  std::string body;  // expected body of a GET
  std::string contentType;
};

// The adapter is mounted at "/" after POST /api, so POST /api reaches the rpc route. Every GET
// that names no embedded file falls back to the entry page with 200: /api, a wrong-case name, a
// client-side route, or a path with plain or encoded "..". A directory with an index.html serves
// it with or without the trailing slash, while /assets, which has none, gives 403. An encoded
// slash in /docs%2Fguide.md is decoded and reaches the file.
TEST(StaticAdapter, ServesTheEmbeddedTreeWithEntryPageFallback) {
  auto handler = web::StaticAdapter(kTree);
  ASSERT_TRUE(handler.Ok());
  StaticServer server([&](web::Server& s) {
    s.Post("/api", [](Context& c) -> helpers::Error {
      c.RespondText(200, "rpc");
      return {};
    });
    s.Use("/", *handler);
  });

  const std::string entry = "<!DOCTYPE html><title>entry</title>";
  const std::string html = "text/html; charset=utf-8";
  const StaticCase cases[] = {
      {"GET", "/", 200, entry, html},
      {"GET", "/index.html", 200, entry, html},
      {"GET", "/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"GET", "/APP.JS", 200, entry, html},  // file names keep their case
      {"GET", "/docs", 200, "<p>manual</p>", html},
      {"GET", "/docs/", 200, "<p>manual</p>", html},
      {"GET", "/docs/guide.md", 200, "# guide", "text/markdown; charset=utf-8"},
      {"GET", "/assets", 403, "forbidden", "text/plain; charset=utf-8"},
      {"GET", "/assets/", 403, "forbidden", "text/plain; charset=utf-8"},
      {"GET", "/assets/x.css", 200, "p{}", "text/css; charset=utf-8"},
      {"GET", "/favicon.ico", 200, std::string("\0\0\1\0", 4), "image/x-icon"},
      {"GET", "/blob", 200, "\x01\x02\x03", "application/octet-stream"},
      {"GET", "/settings/channels", 200, entry, html},  // a client-side route of the interface
      {"GET", "/api", 200, entry, html},
      {"GET", "/../other/index.html", 200, entry, html},
      {"GET", "/docs/%2e%2e/app.js", 200, entry, html},
      {"GET", "/docs%2Fguide.md", 200, "# guide", "text/markdown; charset=utf-8"},
      {"POST", "/api", 200, "rpc", "text/plain; charset=utf-8"},
      {"POST", "/app.js", 404, "not found", "text/plain; charset=utf-8"},
      {"DELETE", "/api", 405, "method not allowed", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto reply = Fetch(server.Port(), c.method, c.target);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->Header("Content-Type"), c.contentType);
    // app.js is skipped here because its modTime is kTime + 1; it is checked on its own below.
    if (c.status == 200 && c.method == "GET" && c.target != "/app.js") {
      EXPECT_EQ(reply->Header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    }
    // No reply carries Cache-Control, error replies included.
    EXPECT_EQ(reply->Header("Cache-Control"), "");
  }
  auto js = Fetch(server.Port(), "GET", "/app.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->Header("Last-Modified"), "Tue, 14 Nov 2023 22:13:21 GMT");

  // HEAD keeps the GET headers but sends no body; 14 is the length of "console.log(1)".
  auto head = Fetch(server.Port(), "HEAD", "/app.js");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->Header("Content-Length"), "14");
  EXPECT_EQ(head->Header("Content-Type"), "text/javascript; charset=utf-8");
}

// A tree whose only index.html lies outside "static/" fails with the same error text as an empty
// span, so only the exact path "static/index.html" counts as the entry page.
TEST(StaticAdapter, FailsWithoutTheEntryPage) {
  const EmbeddedFile noEntry[] = {
      {"static/app.js", "x", kTime},
      {"index.html", "outside the sub-tree", kTime},
  };
  for (std::span<const EmbeddedFile> tree : {std::span<const EmbeddedFile>(noEntry), std::span<const EmbeddedFile>()}) {
    auto handler = web::StaticAdapter(tree);
    ASSERT_FALSE(handler.Ok());
    EXPECT_EQ(handler.Err().Text(), "cant run in dev mode: open static/index.html: file does not exist");
  }
}

// Lists every regular file under the source web/static and requires the named files among them.
// The built-in tree must have the same number of entries, and each file must map to "static/" plus
// its relative path with identical bytes and a positive modTime. Last, the default StaticAdapter()
// must build.
TEST(StaticAdapter, BuiltInTreeHoldsTheRepositoryFilesByteForByte) {
  const std::filesystem::path root = std::filesystem::path(QUILLON_SOURCE_DIR) / "web/static";
  std::vector<std::string> onDisk;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) onDisk.push_back(std::filesystem::relative(e.path(), root).string());
  }
  for (const char* required :
       {"index.html", "favicon.ico", "favicon.png", "quickguide.md", "docs/index.html", "license/index.html"}) {
    EXPECT_NE(std::find(onDisk.begin(), onDisk.end(), required), onDisk.end()) << required;
  }
  ASSERT_EQ(web::EmbeddedTree().size(), onDisk.size());
  for (const auto& name : onDisk) {
    SCOPED_TRACE(name);
    auto it = std::find_if(web::EmbeddedTree().begin(), web::EmbeddedTree().end(),
                           [&](const EmbeddedFile& f) { return f.path == "static/" + name; });
    ASSERT_NE(it, web::EmbeddedTree().end());
    EXPECT_EQ(it->data, testsupport::ReadFile((root / name).string()));
    EXPECT_GT(it->modTime, 0);
  }
  EXPECT_TRUE(web::StaticAdapter().Ok());
}

TEST(DocsDiskHandler, ServesTheManualFromDiskAndStaysInsideItsDirectory) {
  testsupport::TempDir dir;
  const std::string docs = dir / "docs";
  std::filesystem::create_directories(docs + "/sub");
  std::filesystem::create_directories(docs + "/chapter");
  testsupport::WriteFile(docs + "/index.html", "<p>manual</p>");
  testsupport::WriteFile(docs + "/guide.html", "<p>guide</p>");
  testsupport::WriteFile(docs + "/chapter/index.html", "<p>chapter</p>");
  testsupport::WriteFile(dir / "secret.txt", "secret");
  // The link points to a file outside the docs directory; the expected 403 shows that the handler
  // does not follow it there.
  std::filesystem::create_symlink(dir / "secret.txt", docs + "/link.txt");

  StaticServer server([&](web::Server& s) { s.Get("/docs/*", web::DocsDiskHandler(docs)); });

  const StaticCase cases[] = {
      {"GET", "/docs", 200, "<p>manual</p>", "text/html; charset=utf-8"},
      {"GET", "/docs/", 200, "<p>manual</p>", "text/html; charset=utf-8"},
      {"GET", "/docs/guide.html", 200, "<p>guide</p>", "text/html; charset=utf-8"},
      {"GET", "/docs/chapter", 200, "<p>chapter</p>", "text/html; charset=utf-8"},
      {"GET", "/docs/./guide.html", 200, "<p>guide</p>", "text/html; charset=utf-8"},
      {"GET", "/docs/sub", 403, "forbidden", "text/plain; charset=utf-8"},
      {"GET", "/docs/missing.html", 404, "file not found", "text/plain; charset=utf-8"},
      {"GET", "/docs/../secret.txt", 400, "invalid path", "text/plain; charset=utf-8"},
      {"GET", "/docs/%2e%2e/secret.txt", 400, "invalid path", "text/plain; charset=utf-8"},
      {"GET", "/docs/%2E%2E%2Fsecret.txt", 400, "invalid path", "text/plain; charset=utf-8"},
      {"GET", "/docs/sub/..%2f..%2fsecret.txt", 400, "invalid path", "text/plain; charset=utf-8"},
      {"GET", "/docs/link.txt", 403, "forbidden", "text/plain; charset=utf-8"},
      {"GET", "/", 404, "not found", "text/plain; charset=utf-8"},  // development mode serves nothing else
      {"GET", "/index.html", 404, "not found", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = Fetch(server.Port(), c.method, c.target);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->Header("Content-Type"), c.contentType);
    // Disk files carry the time they were written, so only the header's presence is checked.
    if (c.status == 200) {
      EXPECT_FALSE(reply->Header("Last-Modified").empty());
    }
  }
  auto head = Fetch(server.Port(), "HEAD", "/docs/guide.html");
  ASSERT_TRUE(head);
  // 12 is the length of "<p>guide</p>".
  EXPECT_EQ(head->Header("Content-Length"), "12");
  EXPECT_EQ(head->body, "");
}

// A docs path that does not exist still lets the server start, and the request gets 404.
TEST(DocsDiskHandler, AMissingDirectoryIsNotFound) {
  testsupport::TempDir dir;
  StaticServer server([&](web::Server& s) { s.Get("/docs/*", web::DocsDiskHandler(dir / "absent")); });
  auto reply = Fetch(server.Port(), "GET", "/docs/index.html");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404u);
}

}  // namespace
