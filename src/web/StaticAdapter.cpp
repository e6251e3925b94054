/*
 * Serves the web interface from files compiled into the program, and in development serves the
 * manual from disk. StaticAdapter indexes the embedded files below "static/" once into a Tree
 * shared by the returned handler. The Tree holds a map from name to Entry, with the content type
 * and Last-Modified precomputed, plus the set of every directory prefix. Each GET or HEAD path is
 * mapped by EntryName, then looked up as a file, then as a directory's index, and otherwise falls
 * back to index.html. DocsDiskHandler instead joins the wildcard path onto a root and confines the
 * canonical result within it.
 */
#include "web/StaticAdapter.hpp"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace web {

namespace {

constexpr std::string_view kRoot = "static/";
constexpr std::string_view kIndex = "index.html";

// A file of the tree with the headers it is always served with, worked out
// once at start.
struct Entry {
  // Points into the embedded table, whose storage must outlive the handler.
  const EmbeddedFile* file = nullptr;
  std::string type;
  std::string lastModified;
};

struct Tree {
  // std::less<> lets lookups take a string_view such as kIndex without building a string.
  std::map<std::string, Entry, std::less<>> files;  // names below "static/"
  // Holds every prefix that ends before a "/". For example, "a/b/c.js" adds "a" and "a/b".
  std::set<std::string, std::less<>> dirs;          // "" is the root
};

// The entry name that a request path names: no leading "/", no trailing
// "/"; nullopt for a name no entry can have ("." / ".." / empty segments).
std::optional<std::string> EntryName(std::string_view rawPath) {
  auto decoded = PercentDecode(rawPath);
  if (!decoded) return std::nullopt;
  std::string_view name = *decoded;
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (!name.empty() && name.back() == '/') name.remove_suffix(1);
  // The root comes back as "", which matches the root entry in `dirs`.
  if (name.empty()) return std::string();
  std::size_t start = 0;
  for (;;) {
    const auto slash = name.find('/', start);
    const auto seg = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // "a//b" and "a/../b" give nullopt, and the handler then serves the entry page.
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(name);
}

Entry MakeEntry(const EmbeddedFile& f) {
  Entry e;
  e.file = &f;
  e.type = ContentTypeFor(f.path);
  // Used only when the extension gives no type. substr clamps for files shorter than 512 bytes.
  if (e.type.empty()) e.type = SniffContentType(f.data.substr(0, 512));
  e.lastModified = HttpDate(f.modTime);
  return e;
}

void ServeEmbedded(Context& ctx, const Entry& e) {
  ctx.SetHeader("Last-Modified", e.lastModified);
  ctx.RespondView(200, e.type, e.file->data);
}

}  // namespace

helpers::Result<Handler> StaticAdapter() { return StaticAdapter(EmbeddedTree()); }

helpers::Result<Handler> StaticAdapter(std::span<const EmbeddedFile> embedded) {
  auto tree = std::make_shared<Tree>();
  for (const EmbeddedFile& f : embedded) {
    if (!f.path.starts_with(kRoot)) continue;
    const std::string name(f.path.substr(kRoot.size()));
    if (name.empty()) continue;
    // On a duplicate name, emplace keeps the first file.
    tree->files.emplace(name, MakeEntry(f));
    // The root is listed only once some file is present.
    tree->dirs.insert("");
    for (auto slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      tree->dirs.insert(name.substr(0, slash));
    }
  }
  // Checked before the handler exists, so the lookup of the entry page inside the handler always
  // finds it.
  if (!tree->files.contains(kIndex)) {
    return helpers::Error("cant run in dev mode", helpers::Error("open static/index.html: file does not exist"));
  }

  return Handler([tree](Context& ctx) -> helpers::Error {
    // Other methods go on to the next handler.
    if (ctx.Verb() != http::verb::get && ctx.Verb() != http::verb::head) return ctx.Next();
    // The default covers unknown paths and names that EntryName rejects.
    const Entry* entry = &tree->files.find(kIndex)->second;
    if (auto name = EntryName(ctx.Path())) {
      if (auto it = tree->files.find(*name); it != tree->files.end()) {
        entry = &it->second;
      } else if (tree->dirs.contains(*name)) {
        // For example, "docs" becomes "docs/index.html" and the root "" becomes "index.html".
        const std::string index = name->empty() ? std::string(kIndex) : *name + "/" + std::string(kIndex);
        auto idx = tree->files.find(index);
        if (idx == tree->files.end()) {
          // A directory without an index gets 403 instead of the entry page.
          ctx.RespondText(403, "forbidden");
          return {};
        }
        entry = &idx->second;
      }
    }
    ServeEmbedded(ctx, *entry);
    return {};
  });
}

Handler DocsDiskHandler(std::filesystem::path root) {
  return [root = std::move(root)](Context& ctx) -> helpers::Error {
    namespace fs = std::filesystem;
    // The route hands over the rest of the path, already percent-decoded,
    // so "%2e%2e" arrives here as "..".
    const std::string rest = ctx.Param("*");
    fs::path file = root;
    std::size_t start = 0;
    // Using "<=" makes the last segment run too. For "a/b", the loop takes "a", then "b" at slash
    // == size, then stops.
    while (start <= rest.size()) {
      auto slash = rest.find('/', start);
      if (slash == std::string::npos) slash = rest.size();
      const std::string_view seg(rest.data() + start, slash - start);
      if (seg == ".." || seg.find('\0') != std::string_view::npos) {
        ctx.RespondText(400, "invalid path");
        return {};
      }
      // Empty and "." segments are dropped, so "a//./b" joins as root/a/b.
      if (!seg.empty() && seg != ".") file /= fs::path(std::string(seg));
      start = slash + 1;
    }

    std::error_code ec;
    // Resolves symbolic links in the root itself. A missing root gives 404.
    const fs::path base = fs::canonical(root, ec);
    if (ec) {
      ctx.RespondText(404, "not found");
      return {};
    }
    // Resolves links along the existing part of the path and keeps any missing tail lexically.
    fs::path target = fs::weakly_canonical(file, ec);
    if (ec) {
      ctx.RespondText(404, "not found");
      return {};
    }
    // A symbolic link inside the tree may still point outside it.
    const auto inside = [&base](const fs::path& p) {
      const fs::path rel = p.lexically_relative(base);
      // The root itself gives ".", which counts as inside. A first element of ".." means the path
      // is outside the root.
      return !rel.empty() && *rel.begin() != "..";
    };
    if (!inside(target)) {
      ctx.RespondText(403, "forbidden");
      return {};
    }
    if (fs::is_directory(target, ec)) {
      // Checked again because index.html may itself be a link that leads out of the tree.
      target = fs::weakly_canonical(target / "index.html", ec);
      if (ec || !fs::exists(target, ec)) {
        ctx.RespondText(403, "forbidden");
        return {};
      }
      if (!inside(target)) {
        ctx.RespondText(403, "forbidden");
        return {};
      }
    }
    ctx.SendFile(target);
    return {};
  };
}

}  // namespace web
