/*
 * Maps a request target to its per-path limits. The query is cut off and the path is matched
 * exactly; the header overload only turns Beast's target view into a std::string_view.
 */
#include "web/RequestLimits.hpp"

namespace web {

Limits RequestLimitsForTarget(std::string_view target) {
  std::string_view path = target.empty() ? std::string_view("/") : target;
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);

  if (path == "/api") return {{}, {}, kApiBodyLimit};
  // Only uploads stream their body and get their own read time-out. For example, "/upload/a?x=1"
  // becomes "/upload/a" and takes these limits.
  if (path.starts_with("/upload/")) return {kUploadReadTimeout, {}, kUploadBodyLimit, true};
  if (path.starts_with("/download/")) return {{}, kDownloadWriteTimeout, kSmallBodyLimit};
  // Event streams stay open for as long as the client listens.
  if (path == "/heartbeat" || path == "/terminal_output") return {{}, kStreamWriteTimeout, kSmallBodyLimit};
  return {{}, {}, kSmallBodyLimit};
}

Limits RequestLimits(const boost::beast::http::request_header<>& header) {
  const auto target = header.target();
  return RequestLimitsForTarget(std::string_view(target.data(), target.size()));
}

}  // namespace web
