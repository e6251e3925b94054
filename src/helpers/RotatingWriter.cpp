/*
 * Appends to a size-limited log file, moves the full file aside under a time-stamped backup name,
 * and has the LogQueue's thread compress and prune those backups. Write holds mu_ while it opens,
 * rotates and appends. rotate and openExistingOrNew set millPending_ under millMu_ and wake the
 * queue; the queue's thread, or Close, then calls runPendingMill, and requests made before it runs
 * collapse into one millOnce. millOnce finds backups only by parsing their stamp, so FormatStamp
 * and ParseStamp must agree on the 23-character shape. Close stops the queue before closing the
 * file, so queued lines land first.
 */
#include "helpers/RotatingWriter.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

namespace helpers {

namespace {

// Owner may read and write, everyone else may only read, before the process umask is applied.
constexpr mode_t kFileMode = 0644;
constexpr std::string_view kGz = ".gz";
constexpr std::string_view kTmp = ".tmp";
// "2026-12-13T13-45-39.123": the local time of a rotation inside a backup name.
constexpr std::size_t kStampLen = 23;

Error SysError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// lstat, not stat: a name taken by a dangling symbolic link still counts as present, so openNew
// never picks it as a backup name.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string FormatStamp(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(tp.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  // Before the epoch, / and % truncate toward zero: -1500 ms gives secs -1 and frac -500, which
  // this corrects to secs -2 and frac 500.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  // Each modulus caps its field at the width of the shape ParseStamp checks for.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03ld", (tm.tm_year + 1900) % 10000,
                (tm.tm_mon + 1) % 100, tm.tm_mday % 100, tm.tm_hour % 100, tm.tm_min % 100, tm.tm_sec % 100, frac);
  return buf;
}

// Reads a stamp written by FormatStamp back as a point in time.
bool ParseStamp(std::string_view s, std::chrono::system_clock::time_point& out) {
  if (s.size() != kStampLen) return false;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (std::size_t i = 0; i < kStampLen; ++i) {
    const char c = s[i];
    // Positions marked 'd' must hold a digit; every other position must equal the template's
    // character exactly.
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return false;
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // The stamp carries no daylight-saving flag, so mktime decides it from the local zone, just as
  // localtime_r did when the stamp was written.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return false;
  // mktime reads the fields as local time, which reverses FormatStamp's localtime_r; the
  // milliseconds are added back separately.
  out = std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(num(20, 3));
  return true;
}

// Loops over short writes and retries on EINTR. `written` grows with each chunk, so after a
// failure size_ still counts the bytes that reached the file.
Error WriteAll(int fd, const char* p, std::size_t n, const std::string& path, std::uint64_t* written = nullptr) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    if (written) *written += static_cast<std::uint64_t>(w);
  }
  return {};
}

// Compresses `src` into `dst` with gzip: written to a temporary file, synced,
// then renamed over `dst`, so `dst` is never seen half-written. `src` is
// removed once `dst` is in place.
Error GzipFile(const std::string& src, const std::string& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return SysError("open", src, errno);
  const std::string tmp = dst + std::string(kTmp);
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return SysError("open", tmp, e);
  }

  z_stream zs{};
  // windowBits 15 + 16: gzip wrapper instead of zlib's own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    ::close(in);
    ::close(out);
    ::unlink(tmp.c_str());
    return Error("gzip " + src + ": cannot initialise compressor");
  }

  std::vector<unsigned char> ibuf(64 * 1024), obuf(64 * 1024);
  Error err;
  bool done = false;
  // A read of 0 bytes marks the end of input and switches deflate to Z_FINISH. The inner loop
  // keeps draining while deflate fills the whole output buffer.
  while (!err && !done) {
    ssize_t n = ::read(in, ibuf.data(), ibuf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = SysError("read", src, errno);
      break;
    }
    const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = ibuf.data();
    zs.avail_in = static_cast<uInt>(n);
    do {
      zs.next_out = obuf.data();
      zs.avail_out = static_cast<uInt>(obuf.size());
      const int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) {
        err = Error("gzip " + src + ": compressor failed");
        break;
      }
      const std::size_t have = obuf.size() - zs.avail_out;
      if (Error e = WriteAll(out, reinterpret_cast<const char*>(obuf.data()), have, tmp)) {
        err = e;
        break;
      }
      // Z_STREAM_END comes only after Z_FINISH, once all input and the gzip trailer have been
      // emitted; it ends the outer loop.
      if (rc == Z_STREAM_END) done = true;
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  ::close(in);

  // The data is synced before the rename, so the name `dst` only ever points at complete content.
  if (!err && ::fsync(out) != 0) err = SysError("sync", tmp, errno);
  // The file is closed even after an earlier error, but only the first error is reported.
  if (::close(out) != 0 && !err) err = SysError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), dst.c_str()) != 0) err = SysError("rename", tmp, errno);
  // On any failure `src` stays in place, uncompressed, so the next millOnce lists it again and
  // retries.
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // A source that is already gone is not an error: the compressed copy is in place.
  if (::unlink(src.c_str()) != 0 && errno != ENOENT) return SysError("remove", src, errno);
  return {};
}

}  // namespace

RotatingWriter::RotatingWriter(std::string path) : RotatingWriter(std::move(path), Options{}) {}

RotatingWriter::RotatingWriter(std::string path, Options opts)
    : path_(std::move(path)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : SystemClock()),
      queue_([this](std::string_view line) { writeLineNow(line); }, [this] { return runPendingMill(); }) {
  // Splits the path. "/var/log/server.log" gives dir_ "/var/log", prefix_ "server-" and ext_
  // ".log". "app" gives dir_ ".", prefix_ "app-" and an empty ext_. ".hidden" has its only dot at
  // 0, so it keeps the whole name as prefix_ and gets no extension.
  const auto slash = path_.rfind('/');
  dir_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
  const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    prefix_ = base + "-";
  } else {
    prefix_ = base.substr(0, dot) + "-";
    ext_ = base.substr(dot);
  }
}

// A destructor has nobody to report a failed close to; the owner that cares
// calls Close itself.
RotatingWriter::~RotatingWriter() { (void)Close(); }

Error RotatingWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  const std::uint64_t len = data.size();
  // Even a fresh file could not hold this piece, so rotating would not help.
  if (len > opts_.maxSize) {
    return Error("write length " + std::to_string(len) + " exceeds maximum file size " + std::to_string(opts_.maxSize));
  }
  if (fd_ < 0) {
    if (Error e = openExistingOrNew(len)) return e;
  }
  // Rotates only when the limit would be passed. With maxSize 100 and size_ 90, a 10-byte piece
  // fills the file to exactly 100 and is appended, while an 11-byte piece rotates first.
  if (size_ + len > opts_.maxSize) {
    if (Error e = rotate()) return e;
  }
  return WriteAll(fd_, data.data(), data.size(), path_, &size_);
}

void RotatingWriter::WriteLine(std::string_view line) { (void)queue_.Push(line); }

void RotatingWriter::writeLineNow(std::string_view line) {
  // Runs on the queue's thread; Write takes mu_ itself.
  if (Error e = Write(line)) {
    // The log file is unusable: keep the record on standard error instead.
    std::string out = "log file: " + e.Text() + "\n";
    out.append(line);
    (void)WriteAll(STDERR_FILENO, out.data(), out.size(), "stderr");
  }
}

Error RotatingWriter::Close() {
  std::lock_guard closing(closeMu_);
  // The queued lines first, and whatever rotation they bring with its clean-up.
  queue_.Stop();
  Error err;
  {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) {
      if (::close(fd_) != 0) err = SysError("close", path_, errno);
      fd_ = -1;
      // size_ is reset, so the next Write goes through openExistingOrNew, which reads the size
      // again from stat.
      size_ = 0;
    }
  }
  // Work requested by a direct Write meanwhile runs here.
  while (runPendingMill()) {
  }
  return err;
}

Error RotatingWriter::openExistingOrNew(std::uint64_t writeLen) {
  // Backups left from an earlier run may still need compressing or removing.
  requestMill();
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return SysError("stat", path_, errno);
  }
  // An existing file too full for this write is rotated at once instead of being opened and
  // rotated afterwards.
  if (static_cast<std::uint64_t>(st.st_size) + writeLen > opts_.maxSize) return rotate();
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file that exists but cannot be opened for append is moved aside by openNew as a backup, and
  // a new file is created.
  if (fd < 0) return openNew();
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  return {};
}

std::chrono::system_clock::time_point RotatingWriter::now() const {
  // UnixMillis is read as milliseconds since the system clock's epoch.
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(clock_->UnixMillis()));
}

Error RotatingWriter::openNew() {
  if (Exists(path_)) {
    // Never overwrite an earlier backup: two rotations within the same
    // millisecond take the next free millisecond.
    auto when = now();
    std::string backup;
    for (int tries = 0; tries < 100000; ++tries) {
      backup = dir_ + "/" + prefix_ + FormatStamp(when) + ext_;
      // Both the plain and the compressed form are checked, so a new backup never shadows one that
      // was already gzipped.
      if (!Exists(backup) && !Exists(backup + std::string(kGz))) break;
      when += std::chrono::milliseconds(1);
    }
    // The rename happens only when the file exists; otherwise the new file is simply created.
    if (::rename(path_.c_str(), backup.c_str()) != 0) return SysError("rename", path_, errno);
  }
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, kFileMode);
  if (fd < 0) return SysError("open", path_, errno);
  fd_ = fd;
  size_ = 0;
  return {};
}

Error RotatingWriter::rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // The mill is requested whatever openNew returns, so a backup that was renamed before a later
  // open failure is still compressed.
  Error e = openNew();
  requestMill();
  return e;
}

void RotatingWriter::requestMill() {
  {
    std::lock_guard lock(millMu_);
    // The flag is set under millMu_ before Wake, so the woken thread finds it.
    millPending_ = true;
  }
  queue_.Wake();
}

bool RotatingWriter::runPendingMill() {
  // millMu_ is held for the whole run, so requestMill waits until a running mill finishes. A Write
  // that rotates holds mu_ meanwhile, so it waits too.
  std::lock_guard lock(millMu_);
  if (!millPending_) return false;
  millPending_ = false;
  millOnce();
  return true;
}

void RotatingWriter::millOnce() {
  struct Backup {
    std::string name;  // without ".gz"
    std::chrono::system_clock::time_point when;
    bool compressed;
  };
  std::vector<Backup> backups;
  std::vector<std::string> stale;

  DIR* d = ::opendir(dir_.c_str());
  // An unreadable directory skips this round silently.
  if (d == nullptr) return;
  while (const dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name.substr(0, prefix_.size()) != prefix_) continue;
    // Temporary files from GzipFile are recognised as prefix_, any text, then ext_ followed by
    // ".gz.tmp".
    if (EndsWith(name, std::string(ext_) + std::string(kGz) + std::string(kTmp))) {
      // Only this task writes these; one found now was left by a crash.
      stale.emplace_back(name);
      continue;
    }
    bool compressed = false;
    std::string_view base = name;
    if (EndsWith(base, kGz)) {
      compressed = true;
      base.remove_suffix(kGz.size());
    }
    if (!EndsWith(base, ext_)) continue;
    // The text between prefix_ and ext_ must parse as a stamp. Other files that share the prefix,
    // such as "server-old.log", are never touched.
    const std::string_view stamp = base.substr(prefix_.size(), base.size() - prefix_.size() - ext_.size());
    std::chrono::system_clock::time_point when;
    if (!ParseStamp(stamp, when)) continue;
    backups.push_back({std::string(base), when, compressed});
  }
  ::closedir(d);

  // Removal failures of stale temporaries are ignored; the next round tries again.
  for (const auto& s : stale) ::unlink((dir_ + "/" + s).c_str());

  // Newest first; a backup present both plain and compressed (compression was
  // interrupted) counts once.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    if (a.when != b.when) return a.when > b.when;
    if (a.name != b.name) return a.name > b.name;
    return a.compressed > b.compressed;
  });

  const auto cutoff = now() - opts_.maxAge;
  std::vector<std::string> seen;
  auto remove = [&](const Backup& b) {
    const std::string p = dir_ + "/" + b.name + (b.compressed ? std::string(kGz) : std::string());
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      LogError("could not remove old log backup", {{"file", p}, {"error", std::strerror(errno)}});
    }
  };
  std::vector<Backup> toCompress;
  for (const auto& b : backups) {
    // Limits count distinct names. With maxBackups 7, the eighth distinct name and everything
    // older are removed in both forms.
    const bool dup = std::find(seen.begin(), seen.end(), b.name) != seen.end();
    if (!dup) seen.push_back(b.name);
    const bool tooMany = opts_.maxBackups > 0 && seen.size() > static_cast<std::size_t>(opts_.maxBackups);
    // A zero maxAge turns this test off, whatever the stamps say.
    const bool tooOld = opts_.maxAge > std::chrono::system_clock::duration::zero() && b.when < cutoff;
    if (tooMany || tooOld) {
      remove(b);
      continue;
    }
    // Plain survivors are compressed; a plain duplicate of a kept .gz is compressed again and
    // renamed over it.
    if (!b.compressed) toCompress.push_back(b);
  }

  // Compression runs after all removals. On failure the plain file remains for the next round.
  for (const auto& b : toCompress) {
    const std::string src = dir_ + "/" + b.name;
    if (Error e = GzipFile(src, src + std::string(kGz))) {
      LogError("could not compress log backup", {{"file", src}, {"error", e.Text()}});
    }
  }
}

std::shared_ptr<RotatingWriter> SetupLogging(const std::string& path) {
  auto w = std::make_shared<RotatingWriter>(path);
  SetLogSink(w);
  return w;
}

}  // namespace helpers
