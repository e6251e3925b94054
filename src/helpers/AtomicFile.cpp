/*
 * Implements whole-file replacement through a temporary file, plus the path helpers it needs.
 * Create opens an exclusive, randomly numbered file, Write appends to it, Sync fsyncs and closes
 * it, and RenameTo (through Commit) syncs if needed, renames over the target and syncs the
 * directory. The destructor closes and unlinks whatever was not renamed. RemoveStrayTemps clears
 * leftovers of this naming scheme, while FollowLinks, CleanPath and DirOf work out where the file
 * and its directory are.
 */
#include "helpers/AtomicFile.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "helpers/Log.hpp"
#include "helpers/LogLimiter.hpp"

namespace helpers {

namespace {

Error SysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path, Error(std::strerror(err)));
}

std::uint32_t RandomNumber() {
  // One generator per thread, seeded once from the device, so concurrent Create calls share no
  // state and take no lock.
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen());
}

}  // namespace

Result<std::unique_ptr<AtomicFile>> AtomicFile::Create(const std::string& dir, std::string_view prefix,
                                                       std::string_view suffix, mode_t mode, Mode rule) {
  const std::string base = dir.empty() ? std::string(".") : dir;
  // A clash with an existing name is retried with another number; anything
  // else (missing or read-only directory) fails at once.
  int lastErr = EEXIST;
  std::string path;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The slash is left out when base already ends in one: base "/" with prefix "temp-" and suffix
    // ".tmp" gives "/temp-42.tmp".
    path = base + (base.back() == '/' ? "" : "/") + std::string(prefix) + std::to_string(RandomNumber()) +
           std::string(suffix);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      // open has applied the mask; only an exact mode needs the bits set again.
      if (rule == Mode::Exact && ::fchmod(fd, mode) != 0) {
        // errno is saved before close and unlink can change it; the file is removed so that a
        // failed Create leaves nothing behind.
        const int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return SysError("chmod", path, err);
      }
      return std::unique_ptr<AtomicFile>(new AtomicFile(base, path, fd));
    }
    lastErr = errno;
    if (lastErr != EEXIST) break;
  }
  return SysError("open", path, lastErr);
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  // After a rename the temporary name no longer names this file, so it is not unlinked.
  if (!renamed_) ::unlink(tempPath_.c_str());
}

Error AtomicFile::Write(std::string_view data) {
  // fd_ is -1 once Sync has run, so a Write after Sync or Commit fails.
  if (fd_ < 0) return Error("write " + tempPath_, Error("file already closed"));
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", tempPath_, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void AtomicFile::StartWriteBack() {
  if (fd_ >= 0) (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

Error AtomicFile::Sync() {
  // A second Sync does nothing, which lets RenameTo call Sync even when the caller already did.
  if (synced_) return {};
  if (fd_ < 0) return Error("sync " + tempPath_, Error("file already closed"));
  int rc;
  do {
    rc = ::fsync(fd_);
  } while (rc != 0 && errno == EINTR);
  const int syncErr = rc != 0 ? errno : 0;
  // close is not retried on EINTR: the descriptor is gone either way on Linux.
  const int closeRc = ::close(fd_);
  const int closeErr = closeRc != 0 ? errno : 0;
  // Cleared whatever happened, so the destructor never closes the descriptor twice; after a failed
  // Sync the file cannot be synced again, and Write and Sync then report it closed.
  fd_ = -1;
  if (syncErr != 0) return SysError("sync", tempPath_, syncErr);
  if (closeErr != 0 && closeErr != EINTR) return SysError("close", tempPath_, closeErr);
  synced_ = true;
  return {};
}

Error AtomicFile::RenameTo(const std::string& target, bool syncDir) {
  if (renamed_) return Error("rename " + tempPath_, Error("already renamed"));
  // A failed Sync stops here, so the target keeps its old content and the destructor removes the
  // temporary file.
  if (Error e = Sync()) return e;
  if (::rename(tempPath_.c_str(), target.c_str()) != 0) {
    return Error("rename " + tempPath_ + " " + target, Error(std::strerror(errno)));
  }
  renamed_ = true;
  if (syncDir) {
    const int dfd = ::open(DirOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The errno in the warning comes from open when open failed, and from fsync otherwise.
    if (dfd < 0 || ::fsync(dfd) != 0) {
      // Once per save or export a client asks for: held back like any line
      // a client can repeat.
      LimitedWarn("could not sync directory after rename", {{"path", target}, {"error", std::strerror(errno)}});
    }
    if (dfd >= 0) ::close(dfd);
  }
  return {};
}

namespace {

bool IsTempName(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // The name must be longer than prefix and suffix together, so at least one digit sits between
  // them: for "temp-" and ".tmp", "temp-123.tmp" passes and "temp-.tmp" does not.
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return false;
  }
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.size() > 10) return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<std::string> RemoveStrayTemps(const std::string& dir, std::string_view prefix, std::string_view suffix,
                                          std::optional<mode_t> mode) {
  std::vector<std::string> removed;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return removed;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!IsTempName(name, prefix, suffix)) continue;
    struct stat st {};
    // With AT_SYMLINK_NOFOLLOW a link with a matching name is judged as a link, not by its target,
    // so it is never removed.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // 07777 keeps the permission, set-id and sticky bits, so a file must match `mode` exactly,
    // e.g. 0600.
    if (mode && (st.st_mode & 07777) != *mode) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) removed.push_back(dir + "/" + std::string(name));
  }
  ::closedir(d);
  return removed;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, std::string_view prefix,
                      std::string_view suffix) {
  auto f = AtomicFile::Create(DirOf(path), prefix, suffix, mode);
  if (!f) return f.Err();
  if (Error e = (*f)->Write(data)) return e;
  return (*f)->Commit(path);
}

Result<std::string> FollowLinks(const std::string& path) {
  constexpr int kMaxLinks = 40;
  std::string p = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st {};
    // Anything but a link (a missing name included) ends the chain; a name
    // that cannot be looked at is left to the write to report.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    // A link's st_size is the length of its target; 256 covers systems that report 0. The extra
    // byte lets a result that fills the whole buffer be recognised as possibly cut off.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    const ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n < 0) return SysError("readlink", p, errno);
    if (static_cast<std::size_t>(n) >= target.size()) return SysError("readlink", p, ENAMETOOLONG);
    target.resize(static_cast<std::size_t>(n));
    if (target.empty() || target.front() == '/') {
      p = target;
    } else {
      // Not cleaned lexically: ".." after a linked directory is the system's to resolve.
      const std::size_t slash = p.rfind('/');
      // The link "/etc/app/config.json" with target "../shared/c.json" gives
      // "/etc/app/../shared/c.json".
      p = (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + target;
    }
  }
  return SysError("follow links of", path, ELOOP);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the element before it unless that element is itself ".."; at the root it is
      // dropped ("/../a" is "/a"), and in a relative path it is kept ("../../a" stays).
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return std::string(".");
  return out;
}

std::string DirOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/f" cleans to "/" rather than to "".
  return CleanPath(path.substr(0, slash + 1));
}

}  // namespace helpers
