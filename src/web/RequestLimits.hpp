#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include <boost/beast/http/message.hpp>

namespace web {

// Limits of one request, chosen from its path once the header has been read
// and before the body is read. A zero field means "the server's default".
struct Limits {
  std::chrono::seconds readTimeout{0};   // counted from the end of the header
  std::chrono::seconds writeTimeout{0};  // bounds the writing of the whole response
  std::uint64_t bodyLimit = 0;           // bytes
  // The handler starts once the header is in and takes the body piece by
  // piece as it arrives (Context::ReadBody), so a large body is never held
  // whole in memory.
  bool streamBody = false;

  friend bool operator==(const Limits&, const Limits&) = default;
};

inline constexpr std::uint64_t kApiBodyLimit = 4ull * 1024 * 1024;      // 4 MiB
inline constexpr std::uint64_t kUploadBodyLimit = 50ull * 1024 * 1024;  // 50 MiB
inline constexpr std::uint64_t kSmallBodyLimit = 64ull * 1024;          // 64 KiB
inline constexpr std::chrono::seconds kUploadReadTimeout{300};
inline constexpr std::chrono::seconds kDownloadWriteTimeout{3600};
inline constexpr std::chrono::seconds kStreamWriteTimeout{8760ll * 3600};  // 365 days

// The per-path limits. The path is the request target up to the first "?"
// (a missing target counts as "/"), compared exactly: routes ignore letter
// case and a trailing "/", the limits do not, so "/API" and "/api/" get the
// small default body limit.
Limits RequestLimits(const boost::beast::http::request_header<>& header);

// The same choice made from a request target.
Limits RequestLimitsForTarget(std::string_view target);

}  // namespace web
