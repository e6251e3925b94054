#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "helpers/Error.hpp"
#include "web/HttpServer.hpp"

namespace web {

// One file of the web tree compiled into the program ("static/index.html").
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
  std::int64_t modTime;  // Unix seconds
};

// The tree compiled in from web/static (generated at build time).
std::span<const EmbeddedFile> EmbeddedTree();

// The handler of the embedded tree, mounted as a middleware route on "/".
// GET and HEAD of a file of the sub-tree "static" serve it (content type from
// the extension, "Last-Modified"); a directory serves its "index.html" or is
// answered 403; any other path serves the entry page "index.html" (status
// 200) so that every client-side path of the interface loads it. Other
// methods are passed on. Fails with "cant run in dev mode: ..." when the
// entry page is missing from the tree.
helpers::Result<Handler> StaticAdapter();
helpers::Result<Handler> StaticAdapter(std::span<const EmbeddedFile> tree);

// Development mode: serves the manual from disk, from the files below
// `root` (the composition root passes "./web/static/docs"), with
// "index.html" as a directory's index. Mount it on GET "/docs/*". A path
// that would leave `root` (a ".." segment, encoded or not, or a symbolic
// link pointing outside) is refused.
Handler DocsDiskHandler(std::filesystem::path root);

}  // namespace web
