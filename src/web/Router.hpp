#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/verb.hpp>

#include "web/HttpServer.hpp"

// The route table's entries: how a registered path matches a request path.
namespace web::detail {

struct Route {
  std::vector<http::verb> methods;  // empty: every method
  bool prefix = false;              // middleware on a path prefix
  std::string pattern;
  std::vector<std::string> segments;
  bool rest = false;  // the last segment is "*"
  Handler handler;

  // GET routes also answer HEAD.
  bool Allows(http::verb v) const;
  // Paths match without regard to letter case, one trailing "/" ignored;
  // fills the path parameters of a match.
  bool Matches(std::string_view rawPath, std::vector<std::pair<std::string, std::string>>& params) const;
};

Route MakeRoute(std::vector<http::verb> methods, std::string path, Handler handler, bool prefix);

}  // namespace web::detail
