#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/message.hpp>

// Pure text helpers of the HTTP layer: no sockets, no state, tested directly.
namespace web {

// Percent-decodes `text`; nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view text, bool plusIsBlank = false);
// The content type for a file name's extension ("" when unknown).
std::string_view ContentTypeFor(std::string_view fileName);
// A content type guessed from the first bytes of a content: plain text or
// octet stream (HTML, PNG, GZIP and PDF signatures recognised).
std::string_view SniffContentType(std::string_view head);
// An HTTP date ("Tue, 15 Nov 1994 08:12:31 GMT") from Unix seconds.
std::string HttpDate(std::int64_t unixSeconds);

namespace text {

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

bool IEquals(std::string_view a, std::string_view b);
bool IStartsWith(std::string_view text, std::string_view prefix);
// Path without one trailing "/" (the root stays "/").
std::string_view TrimOneSlash(std::string_view path);
// The segments of an absolute path ("/" has none).
std::vector<std::string_view> Segments(std::string_view path);
// Percent-decoded, or the text as it stands when it does not decode.
std::string DecodeOrRaw(std::string_view text);
// True when a comma-separated header value holds `token` (letter case ignored).
bool HasToken(std::string_view list, std::string_view token);
// The last transfer coding of a "Transfer-Encoding" value, lower-cased and
// without parameters ("" for an empty value).
std::string LastTransferCoding(std::string_view transferEncoding);
// True when `key` is a valid "Sec-WebSocket-Key": the base64 of 16 bytes.
bool IsWebSocketKey(std::string_view key);
// The path and the query of a request target ("/a?b" → "/a", "b"); an
// absolute-form target keeps its path, an empty path is "/", a fragment is cut.
struct TargetParts {
  std::string path;
  std::string query;
};
TargetParts SplitTarget(std::string_view target);
// Why a request header must be refused with 400 before anything else is read
// ("" when it is acceptable): an HTTP/1.1 request without exactly one Host
// header, or one whose last transfer coding is not "chunked" and that has no
// Content-Length (its body could not be delimited and would be read as the
// next request).
std::string_view StrictnessRefusal(const boost::beast::http::request_header<>& header);
// The first value of a query parameter, percent-decoded ("+" is a blank).
std::optional<std::string> QueryParam(std::string_view query, std::string_view name);

}  // namespace text
}  // namespace web
