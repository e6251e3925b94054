/*
 * Checks the text helpers of the web layer: percent-decoding and query lookup, splitting request
 * targets, content types by file extension and by sniffing the first bytes, HTTP dates, header
 * token lists, WebSocket key checks and the header checks that refuse a request. Most tests are
 * tables, and SCOPED_TRACE names the row that fails.
 */
#include "web/HttpText.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace web;

// The plus flag turns '+' into a blank only when it is set. A bad or cut-off escape gives no value
// at all instead of passing through, and %00 decodes to a real NUL byte.
TEST(HttpText, PercentDecodeAndQueryParameters) {
  struct Case {
    std::string in;
    bool plus;
    std::optional<std::string> out;
  } cases[] = {
      {"a%20b", false, "a b"}, {"a+b", false, "a+b"}, {"a+b", true, "a b"},
      {"%2e%2E", false, ".."}, {"%", false, {}},      {"%2", false, {}},
      {"%zz", false, {}},      {"", false, ""},       {"%00", false, std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentDecode(c.in, c.plus), c.out);
  }
  // QueryParam returns the first match and decodes both name and value with '+' as a blank. A
  // value that cannot be decoded comes back raw ("%zz"), a name with no '=' gives an empty string,
  // and a missing name gives nullopt.
  EXPECT_EQ(text::QueryParam("filetype=hdf5&x=1", "x"), "1");
  EXPECT_EQ(text::QueryParam("a=1&a=2", "a"), "1");
  EXPECT_EQ(text::QueryParam("a%20b=c+d", "a b"), "c d");
  EXPECT_EQ(text::QueryParam("flag&x=", "flag"), "");
  EXPECT_EQ(text::QueryParam("x=%zz", "x"), "%zz");
  EXPECT_EQ(text::QueryParam("x=1", "y"), std::nullopt);
}

// An empty target becomes "/". A fragment is cut only when no query comes first, so "/a?b#c" keeps
// "b#c" as its query. Absolute form drops the scheme and authority, and "*" stays as it is.
TEST(HttpText, TargetsSplitIntoPathAndQuery) {
  struct Case {
    std::string target, path, query;
  } cases[] = {
      {"/api?x=1", "/api", "x=1"},
      {"", "/", ""},
      {"/a#frag", "/a", ""},
      {"/a?b#c", "/a", "b#c"},
      {"http://host:8080/docs/x?y", "/docs/x", "y"},
      {"http://host", "/", ""},
      {"*", "*", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto parts = text::SplitTarget(c.target);
    EXPECT_EQ(parts.path, c.path);
    EXPECT_EQ(parts.query, c.query);
  }
  // Only one trailing slash is removed, and the root stays "/". Segments counts the empty pieces
  // left by doubled and trailing slashes, which gives 4 for "/a//b/".
  EXPECT_EQ(text::TrimOneSlash("/api//"), "/api/");
  EXPECT_EQ(text::TrimOneSlash("/"), "/");
  EXPECT_EQ(text::Segments("/a//b/").size(), 4u);
  EXPECT_TRUE(text::Segments("/").empty());
}

TEST(HttpText, ContentTypesAndDates) {
  // The extension is matched without regard to case, and only the last one counts ("a.tar.gz" is
  // gzip). A dot in a folder name is not an extension.
  EXPECT_EQ(ContentTypeFor("docs/INDEX.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("a.tar.gz"), "application/gzip");
  EXPECT_EQ(ContentTypeFor("noext"), "");
  EXPECT_EQ(ContentTypeFor("dir.d/noext"), "");
  // Sniffing skips leading blanks before the doctype. The binary signature with CR LF and control
  // bytes is reported as octet-stream, not as text.
  EXPECT_EQ(SniffContentType("  <!DOCTYPE html><p>"), "text/html; charset=utf-8");
  EXPECT_EQ(SniffContentType(std::string("\x89HDF\r\n\x1a\n", 8)), "application/octet-stream");
  EXPECT_EQ(SniffContentType("line one\nline two\n"), "text/plain; charset=utf-8");
  EXPECT_EQ(SniffContentType("%PDF-1.4"), "application/pdf");
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(HttpText, TokensCodingsAndWebSocketKeys) {
  // Tokens are whole comma-separated items compared without regard to case, so "closed" does not
  // contain "close".
  EXPECT_TRUE(text::HasToken("keep-alive, Close", "close"));
  EXPECT_FALSE(text::HasToken("closed", "close"));
  // The last coding is trimmed, loses its parameters and is lowercased. A list of only blanks and
  // commas gives an empty string.
  EXPECT_EQ(text::LastTransferCoding("gzip, chunked"), "chunked");
  EXPECT_EQ(text::LastTransferCoding("Chunked ,gzip;q=1 "), "gzip");
  EXPECT_EQ(text::LastTransferCoding(" , "), "");

  // A valid key is exactly 24 characters of base64 for 16 bytes, ending in "==", with no stray
  // bits in its last data character and nothing after the padding.
  struct KeyCase {
    std::string key;
    bool valid;
  } keys[] = {
      {"dGhlIHNhbXBsZSBub25jZQ==", true},
      {"AAAAAAAAAAAAAAAAAAAAAA==", true},
      {"dGhlIHNhbXBsZSBub25jZR==", false},  // bits beyond the 16 bytes
      {"dGhlIHNhbXBsZSBub25jZQ=", false},
      {"dGhlIHNhbXBsZSBub25jZQ", false},
      {"dGhlIHNhbXBsZSBub25j", false},
      {"dGhlIHNhbXBsZSBub25jZ*==", false},
      {"", false},
      {"dGhlIHNhbXBsZSBub25jZQ==AAAA", false},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.key);
    EXPECT_EQ(text::IsWebSocketKey(k.key), k.valid);
  }
}

// An empty string means the header is accepted. HTTP/1.1 needs exactly one Host, while 1.0 needs
// none. A last coding other than chunked is refused unless Content-Length is given, and
// Transfer-Encoding lines are joined, so "gzip" followed by "chunked" ends in chunked.
TEST(HttpText, StrictnessRefusals) {
  namespace http = boost::beast::http;
  struct Case {
    const char* name;
    unsigned version;
    std::vector<std::pair<http::field, std::string>> fields;
    bool refused;
  } cases[] = {
      {"one host", 11, {{http::field::host, "x"}}, false},
      {"no host", 11, {}, true},
      {"two hosts", 11, {{http::field::host, "x"}, {http::field::host, "y"}}, true},
      {"HTTP/1.0 without host", 10, {}, false},
      {"chunked last", 11, {{http::field::host, "x"}, {http::field::transfer_encoding, "gzip, chunked"}}, false},
      {"gzip last, no length", 11, {{http::field::host, "x"}, {http::field::transfer_encoding, "chunked, gzip"}}, true},
      {"gzip with a length",
       11,
       {{http::field::host, "x"}, {http::field::transfer_encoding, "gzip"}, {http::field::content_length, "3"}},
       false},
      {"codings over two lines",
       11,
       {{http::field::host, "x"},
        {http::field::transfer_encoding, "gzip"},
        {http::field::transfer_encoding, "chunked"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::request_header<> h;
    h.version(c.version);
    for (const auto& [f, v] : c.fields) h.insert(f, v);
    EXPECT_EQ(!text::StrictnessRefusal(h).empty(), c.refused);
  }
}

}  // namespace
