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
  if (prefix) return text::IStartsWith(rawPath, pattern);
  if (rawPath.empty() || rawPath.front() != '/') return false;
  const std::string_view path = text::TrimOneSlash(rawPath);
  const auto segs = text::Segments(path);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& want = segments[i];
    if (rest && i + 1 == segments.size()) {
      const std::string_view remainder =
          i < segs.size() ? path.substr(static_cast<std::size_t>(segs[i].data() - path.data())) : std::string_view{};
      params.emplace_back("*", text::DecodeOrRaw(remainder));
      return true;
    }
    if (i >= segs.size()) return false;
    if (!want.empty() && want.front() == ':') {
      if (segs[i].empty()) return false;
      params.emplace_back(want.substr(1), text::DecodeOrRaw(segs[i]));
    } else if (!text::IEquals(want, segs[i])) {
      return false;
    }
  }
  return segs.size() == segments.size();
}

Route MakeRoute(std::vector<http::verb> methods, std::string path, Handler handler, bool prefix) {
  Route r;
  r.methods = std::move(methods);
  r.prefix = prefix;
  r.handler = std::move(handler);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  r.pattern = path;
  if (!prefix) {
    for (auto seg : text::Segments(text::TrimOneSlash(path))) r.segments.emplace_back(seg);
    r.rest = !r.segments.empty() && r.segments.back() == "*";
  }
  return r;
}

}  // namespace web::detail
