#pragma once

// Whole-file replacement that never leaves a half-written target: the bytes go
// to a temporary file in the target's directory, are forced to the storage
// device (fsync), the file is closed with its result checked, and only then is
// it renamed over the target. A reader therefore sees either the old or the
// new complete file, also after a power loss.
//
//   auto f = helpers::AtomicFile::Create(helpers::DirOf(path), "temp-", ".json");
//   if (!f) return f.Err();
//   if (Error e = (*f)->Write(bytes)) return e;
//   return (*f)->Commit(path);
//
// A temporary file that is not committed is closed and removed when the
// object goes away.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/Error.hpp"

namespace helpers {

class AtomicFile {
 public:
  // How the permission bits of a new file come about.
  enum class Mode {
    Exact,   // exactly the bits given (private documents)
    Masked,  // the bits given, narrowed by the process's file-creation mask
  };

  // Creates "<dir>/<prefix><random number><suffix>" exclusively, close-on-exec,
  // with the permission bits `mode`, taken as `rule` says.
  static Result<std::unique_ptr<AtomicFile>> Create(const std::string& dir, std::string_view prefix,
                                                    std::string_view suffix, mode_t mode = 0600,
                                                    Mode rule = Mode::Exact);

  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  const std::string& TempPath() const { return tempPath_; }

  // Appends all of `data` (short writes and interrupted calls are resumed).
  Error Write(std::string_view data);
  // Starts writing what was written so far to the device without waiting,
  // so that a long file's final Sync has little left to do. Best effort.
  void StartWriteBack();
  // Forces the bytes to the device and closes the file, checking both.
  Error Sync();
  // Renames the synced temporary file over `target` (Sync first when it has
  // not run). With `syncDir` the directory is synced afterwards so that the
  // new name itself survives a power loss; a failure of that last step is
  // logged only: the target already holds the new content.
  Error RenameTo(const std::string& target, bool syncDir = true);
  // Sync, then RenameTo.
  Error Commit(const std::string& target, bool syncDir = true) { return RenameTo(target, syncDir); }

 private:
  AtomicFile(std::string dir, std::string tempPath, int fd)
      : dir_(std::move(dir)), tempPath_(std::move(tempPath)), fd_(fd) {}

  std::string dir_;
  std::string tempPath_;
  int fd_ = -1;
  bool synced_ = false;
  bool renamed_ = false;
};

// Writes `data` to `path` through an AtomicFile in the same directory.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600,
                      std::string_view prefix = "temp-", std::string_view suffix = ".tmp");

// Removes the temporary files that AtomicFile writes cut short by a crash
// left in `dir`: regular files named "<prefix><digits><suffix>" (at most ten
// digits, the random number Create puts there), and, when `mode` is given,
// only those with exactly those permission bits. Returns their paths. For
// the start, before anything writes such files.
std::vector<std::string> RemoveStrayTemps(const std::string& dir, std::string_view prefix, std::string_view suffix,
                                          std::optional<mode_t> mode = std::nullopt);

// Where a replacement of `path` must land so that a symbolic link at `path`
// stays a link: `path` itself when it is no link (or does not exist), else
// the file the chain of links finally names, which need not exist (a
// relative link is read relative to the link's directory). Fails after 40
// links, as the system does.
Result<std::string> FollowLinks(const std::string& path);

// The directory part of a path, cleaned lexically: repeated slashes are one,
// "." elements go, "a/.." pairs cancel, no trailing slash. "/x/config.json" is
// "/x", "/data//config.json" is "/data", "config.json" is ".", "/f" is "/".
std::string DirOf(std::string_view path);

// A path cleaned lexically as DirOf cleans its result ("" is ".").
std::string CleanPath(std::string_view path);

}  // namespace helpers
