/*
 * Stateless text helpers for the HTTP layer: percent decoding, content types by extension or by
 * sniffing the first bytes, HTTP dates, ASCII case-insensitive comparison, path and request-target
 * splitting, header token checks and the strictness check on request headers. QueryParam and
 * DecodeOrRaw build on PercentDecode. StrictnessRefusal builds on LastTransferCoding, and
 * SniffContentType builds on IStartsWith. The only shared data is function-local static tables
 * that are built once and only read afterwards, so any function may be called from any thread and
 * in any order.
 */
#include "web/HttpText.hpp"

#include <time.h>

#include <array>
#include <cstdio>
#include <map>

namespace web {

namespace {

// ASCII-only lower-casing: bytes outside 'A'..'Z', non-ASCII ones included, pass through
// unchanged, so comparisons do not depend on a locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns -1 for a non-hex byte so that the caller can reject the escape; 'b' and 'B' both give
// 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strips only spaces and tabs; a CR or LF at either end stays.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Two more characters must follow the '%': for "%4" (size 2), i + 2 is 2 and not below the
      // size, so the whole decode fails rather than emitting a partial byte.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, which is '/'. Decoded bytes are not looked at again, so
      // "%2B" yields '+' even when plusIsBlank is set.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string_view ContentTypeFor(std::string_view fileName) {
  // Only the last path segment counts, so a dot in a directory name, as in "a.d/readme", is not
  // taken for an extension.
  const auto slash = fileName.find_last_of('/');
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  const auto dot = fileName.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  std::string ext;
  // Lower-cased so that "LOGO.PNG" maps like "logo.png"; a name ending in a dot gives an empty
  // extension, which matches nothing.
  for (char c : fileName.substr(dot + 1)) ext.push_back(Lower(c));
  // Built once, on the first call; concurrent callers only read it afterwards.
  static const std::map<std::string, std::string_view, std::less<>> kTypes = {
      {"css", "text/css; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"gif", "image/gif"},
      {"gz", "application/gzip"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"ico", "image/x-icon"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"js", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"md", "text/markdown; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"xml", "text/xml; charset=utf-8"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? std::string_view{} : it->second;
}

std::string_view SniffContentType(std::string_view head) {
  // Leading blanks, CR and LF are skipped only for the HTML test; the binary signatures are
  // matched against the untouched head.
  std::string_view trimmed = head;
  while (!trimmed.empty() &&
         (trimmed.front() == ' ' || trimmed.front() == '\t' || trimmed.front() == '\r' || trimmed.front() == '\n')) {
    trimmed.remove_prefix(1);
  }
  if (text::IStartsWith(trimmed, "<!doctype html") || text::IStartsWith(trimmed, "<html")) {
    return "text/html; charset=utf-8";
  }
  if (head.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (head.starts_with(std::string_view("\x1f\x8b\x08", 3))) return "application/x-gzip";
  if (head.starts_with("%PDF-")) return "application/pdf";
  // Any C0 control byte other than tab, LF, CR, form feed and escape makes the head binary; bytes
  // 0x7F and above pass, so UTF-8 text stays plain text.
  for (unsigned char c : head) {
    const bool control = c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b;
    if (control) return "application/octet-stream";
  }
  return text::kTextPlain;
}

std::string HttpDate(std::int64_t unixSeconds) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  // gmtime_r fails for a time it cannot represent; the empty string then stands for no date.
  if (::gmtime_r(&t, &tm) == nullptr) return {};
  char buf[64];
  // tm_wday (0..6) and tm_mon (0..11) index the name tables directly, and tm_year counts from
  // 1900: 0 seconds gives "Thu, 01 Jan 1970 00:00:00 GMT".
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[static_cast<std::size_t>(tm.tm_wday)],
                tm.tm_mday, kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

namespace text {

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool IStartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && IEquals(text.substr(0, prefix.size()), prefix);
}

std::string_view TrimOneSlash(std::string_view path) {
  // Removes at most one slash: "/a//" becomes "/a/", and "/" stays as it is because its size is 1.
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  // Empty segments are kept: "/a//b/" gives "a", "", "b", "". A path without a leading slash is
  // split the same way.
  if (path.empty() || path == "/") return out;
  if (path.front() == '/') path.remove_prefix(1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string DecodeOrRaw(std::string_view text) {
  auto decoded = PercentDecode(text);
  // Falls back to the whole raw text when any escape is malformed, so "50%" comes back as "50%";
  // '+' is not turned into a blank here.
  return decoded ? std::move(*decoded) : std::string(text);
}

bool HasToken(std::string_view list, std::string_view token) {
  // Each comma-separated item is trimmed before comparing, so "keep-alive, Upgrade" holds
  // "upgrade"; an empty list never matches.
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (IEquals(Trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string LastTransferCoding(std::string_view transferEncoding) {
  std::string_view last;
  while (!transferEncoding.empty()) {
    const auto comma = transferEncoding.find(',');
    const std::string_view item = Trim(transferEncoding.substr(0, comma));
    // Empty items are skipped, so "chunked," still ends in "chunked".
    if (!item.empty()) last = item;
    if (comma == std::string_view::npos) break;
    transferEncoding.remove_prefix(comma + 1);
  }
  // Parameters after ';' are cut before lower-casing: "gzip, Chunked;x=1" gives "chunked".
  last = Trim(last.substr(0, last.find(';')));
  std::string out;
  for (char c : last) out.push_back(Lower(c));
  return out;
}

bool IsWebSocketKey(std::string_view key) {
  // 16 bytes are 24 base64 characters: 22 of the alphabet, then "==". The
  // last of the 22 carries only 2 bits of data, so its low 4 bits are zero.
  if (key.size() != 24 || key[22] != '=' || key[23] != '=') return false;
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < 22; ++i) {
    const auto pos = kAlphabet.find(key[i]);
    if (pos == std::string_view::npos) return false;
    if (i == 21 && (pos & 0x0f) != 0) return false;
  }
  return true;
}

TargetParts SplitTarget(std::string_view target) {
  std::string_view path = target;
  // An origin-form target, starting with '/', is used as it is; other targets without "://", such
  // as "*", are kept unchanged as well.
  if (!target.empty() && target.front() != '/') {
    // Absolute form ("http://host/path?q"): keep the path and the query.
    const auto scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      const auto slash = target.find('/', scheme + 3);
      path = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  if (path.empty()) path = "/";
  TargetParts parts;
  // The query is split off first, so in "/a?b#c" the query is "b#c"; a '#' before any '?' cuts the
  // path: "/a#c" gives "/a".
  if (auto q = path.find('?'); q != std::string_view::npos) {
    parts.query = std::string(path.substr(q + 1));
    path = path.substr(0, q);
  }
  if (auto h = path.find('#'); h != std::string_view::npos) path = path.substr(0, h);
  parts.path = std::string(path);
  return parts;
}

std::string_view StrictnessRefusal(const boost::beast::http::request_header<>& header) {
  namespace http = boost::beast::http;
  // Only HTTP/1.1 (version 11) needs exactly one Host field; none and two are both refused, and
  // HTTP/1.0 skips this check.
  if (header.version() == 11 && header.count(http::field::host) != 1) return "bad request: Host header";
  std::string codings;
  bool chunkedOrCodings = false;
  // Every Transfer-Encoding field is joined with commas, so the last coding is taken over all of
  // them in order.
  for (const auto& f : header) {
    if (f.name() != http::field::transfer_encoding) continue;
    chunkedOrCodings = true;
    if (!codings.empty()) codings.push_back(',');
    codings.append(f.value().data(), f.value().size());
  }
  // A Content-Length beside a non-chunked coding lets the header pass; "gzip" with no length is
  // refused.
  if (chunkedOrCodings && LastTransferCoding(codings) != "chunked" && header.count(http::field::content_length) == 0) {
    return "bad request: transfer coding";
  }
  return {};
}

std::optional<std::string> QueryParam(std::string_view query, std::string_view name) {
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    // Pairs are split on '&' before decoding, so a "%26" inside a value does not end its pair.
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    // Empty pairs from "&&" or a trailing '&' are skipped.
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string_view rawKey = pair.substr(0, eq);
    // A pair without '=' has an empty value: "?debug" gives "" for "debug".
    const std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto key = PercentDecode(rawKey, true);
    // A key that does not decode is skipped; keys match exactly, case included, and the first
    // matching pair wins.
    if (!key || *key != name) continue;
    auto value = PercentDecode(rawValue, true);
    // A value that does not decode comes back raw ("5%" stays "5%"), while "x+y" gives "x y".
    return value ? std::move(*value) : std::string(rawValue);
  }
  return std::nullopt;
}

}  // namespace text
}  // namespace web
