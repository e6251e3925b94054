#include "helpers/Paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace helpers {

namespace {

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error MkdirError(const std::string& path, int err) { return Error("mkdir " + path + ": " + std::strerror(err)); }

// Creates `path` and any missing parents; an existing directory is no failure.
Error MakeDirAll(const std::string& path) {
  if (IsDir(path)) return {};
  // Create each missing ancestor first, from the top down.
  for (std::size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    if (path[pos - 1] == '/') continue;  // doubled slash: the prefix was handled already
    const std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return MkdirError(prefix, errno);
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    const int err = errno;
    if (err == EEXIST && IsDir(path)) return {};
    // Something that is not a directory stands in the way.
    return MkdirError(path, err == EEXIST ? ENOTDIR : err);
  }
  return {};
}

}  // namespace

std::pair<Paths, Error> GetPaths(const std::string& cfgdir, const std::string& logdir, const std::string& tmpdir) {
  Paths p;
  p.RUNPATH = ".";
  p.STATIC = p.RUNPATH + "/static";
  p.CONFIG = cfgdir;
  p.LOG = logdir;
  p.TEMP = tmpdir;
  p.BACKUP = p.TEMP + "/backups";
  p.UPLOAD = p.TEMP + "/uploads";
  p.RECORDINGS = p.TEMP + "/recordings";
  p.IVDATA = p.TEMP + "/ivdata";
  p.TEMPERATURE = p.TEMP + "/temperature";

  for (const std::string* dir : {&p.CONFIG, &p.LOG, &p.BACKUP, &p.UPLOAD, &p.RECORDINGS, &p.IVDATA, &p.TEMPERATURE}) {
    if (Error e = MakeDirAll(*dir)) return {p, e};
  }
  return {p, Error()};
}

}  // namespace helpers
