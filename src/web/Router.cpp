/*
 * Route matching. Allows checks a route's verb list. Matches walks a request path against the
 * segments that MakeRoute split from the registered pattern and fills the path parameters as it
 * goes. Prefix routes skip segments and only compare the raw path's start, ignoring case.
 */
#include "web/Router.hpp"

#include "web/HttpText.hpp"

namespace web::detail {

bool Route::Allows(http::verb v) const {
  if (methods.empty()) return true;
  for (auto m : methods) {
    if (m == v || (v == http::verb::head && m == http::verb::get)) return true;
  }
  return false;
}

bool Route::Matches(std::string_view rawPath, std::vector<std::pair<std::string, std::string>>& params) const {
  params.clear();
  // A prefix route takes no parameters and skips both the leading-slash check and the slash
  // trimming.
  if (prefix) return text::IStartsWith(rawPath, pattern);
  if (rawPath.empty() || rawPath.front() != '/') return false;
  const std::string_view path = text::TrimOneSlash(rawPath);
  // The path's segments one at a time, split as text::Segments splits them
  // (no list built per request and route).
  bool more = path != "/";
  // "/" has no segments; otherwise the leading slash goes, so "/a/b" leaves "a/b".
  std::string_view left = more ? path.substr(1) : std::string_view{};
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& want = segments[i];
    if (rest && i + 1 == segments.size()) {
      params.emplace_back("*", text::DecodeOrRaw(left));
      return true;
    }
    if (!more) return false;
    const std::size_t slash = left.find('/');
    const std::string_view seg = left.substr(0, slash);
    if (slash == std::string_view::npos) {
      more = false;
      left = {};
    } else {
      left.remove_prefix(slash + 1);
    }
    if (!want.empty() && want.front() == ':') {
      // A parameter never binds an empty segment, so "/a//b" fails ":id" there.
      if (seg.empty()) return false;
      params.emplace_back(want.substr(1), text::DecodeOrRaw(seg));
    } else if (!text::IEquals(want, seg)) {
      return false;
    }
  }
  // Segments left over mean the request path is longer than the pattern.
  return !more;
}

Route MakeRoute(std::vector<http::verb> methods, std::string path, Handler handler, bool prefix) {
  Route r;
  r.methods = std::move(methods);
  r.prefix = prefix;
  r.handler = std::move(handler);
  // A pattern such as "api" is registered as "/api".
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  r.pattern = path;
  if (!prefix) {
    for (auto seg : text::Segments(text::TrimOneSlash(path))) r.segments.emplace_back(seg);
    r.rest = !r.segments.empty() && r.segments.back() == "*";
  }
  return r;
}

}  // namespace web::detail
