#include "shared/SaveTempFile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "helpers/AtomicFile.hpp"
#include "helpers/MemoryTrim.hpp"
#include "helpers/Say.hpp"

namespace shared {

namespace {

// The directory part of `path` as written: after links were followed, a
// lexical clean-up could name another directory.
std::string RawDir(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::vector<std::string> RemoveStrayTempFiles(const std::string& path) {
  std::vector<std::string> dirs = {RawDir(path)};
  if (auto target = helpers::FollowLinks(path); target && RawDir(*target) != dirs.front()) {
    dirs.push_back(RawDir(*target));
  }
  std::vector<std::string> removed;
  for (const std::string& dir : dirs) {
    // Only what a save leaves: the bits it creates its files with.
    for (std::string& stray : helpers::RemoveStrayTemps(dir, kTempPrefix, kTempSuffix, 0600)) {
      removed.push_back(std::move(stray));
    }
  }
  return removed;
}

helpers::Error SaveTempText(const std::string& path, const std::function<helpers::Result<std::string>()>& encode,
                            const RenameGate& gate) {
  helpers::Say(helpers::DirOf(path));

  // A document that is a symbolic link is replaced where the link points,
  // so that the link stays; the temporary file must then sit in the
  // target's directory for the rename to be atomic.
  auto target = helpers::FollowLinks(path);
  if (!target) return target.Err();
  const std::string& dest = *target;

  auto file = helpers::AtomicFile::Create(RawDir(dest), kTempPrefix, kTempSuffix, 0600);
  if (!file) return file.Err();
  helpers::AtomicFile& f = **file;

  auto bytes = encode();
  if (!bytes) return bytes.Err();

  const auto write = [&]() -> helpers::Error {
    if (helpers::Error e = f.Write(*bytes)) {
      helpers::Say("Error writing to temporary file: " + e.Text());
      return e;
    }
    if (helpers::Error e = f.Sync()) return e;
    if (!gate) return f.RenameTo(dest);
    return gate([&] { return f.RenameTo(dest); });
  };
  helpers::Error e = write();
  // The whole document was built in this thread's arena, whether or not it
  // reached the disk.
  helpers::LargeWorkDone(bytes->size());
  return e;
}

SaveOrder::Ticket SaveOrder::Take() {
  std::lock_guard lock(mu_);
  return next_++;
}

helpers::Error SaveOrder::Commit(const std::string& path, Ticket ticket, const std::function<helpers::Error()>& step,
                                 bool* ran) {
  std::lock_guard lock(mu_);
  auto it = done_.find(path);
  if (it != done_.end() && it->second > ticket) {
    if (ran != nullptr) *ran = false;
    return {};
  }
  if (ran != nullptr) *ran = true;
  helpers::Error e = step();
  if (!e) done_[path] = ticket;
  return e;
}

}  // namespace shared
