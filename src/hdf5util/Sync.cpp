/*
 * Turns HDF5 file-system failures into errors that name the file and the system's message, and
 * pushes written bytes to the device. FailedIO walks this thread's HDF5 error stack with
 * findSystemError, which reads the path and the message out of the text of the first entry
 * carrying an errno. FlushToDisk flushes HDF5's buffers and then fsyncs the descriptor beneath
 * them; SyncPath fsyncs a file that HDF5 no longer holds open.
 */
#include "hdf5util/Sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "hdf5util/Group.hpp"

namespace hdf5util {

namespace {

// The text between `key` = ' and the next quote of `desc`, or "".
std::string quotedField(std::string_view desc, std::string_view key) {
  // For key "filename" and a desc containing "filename = '/data/r.h5', " the result is
  // "/data/r.h5"; a missing closing quote also gives "".
  const std::string open = std::string(key) + " = '";
  const auto at = desc.find(open);
  if (at == std::string_view::npos) return {};
  const auto from = at + open.size();
  const auto to = desc.find('\'', from);
  return to == std::string_view::npos ? std::string() : std::string(desc.substr(from, to - from));
}

// The innermost entry of the stack that reports a system call's failure
// ("..., filename = '<path>', ..., errno = 28, error message = '<text>'").
herr_t findSystemError(unsigned, const H5E_error2_t* e, void* out) {
  if (e->desc == nullptr) return 0;
  const std::string_view desc = e->desc;
  if (desc.find("errno = ") == std::string_view::npos) return 0;
  const std::string message = quotedField(desc, "error message");
  if (message.empty()) return 0;
  std::string file = quotedField(desc, "filename");
  // An entry without a file name falls back to a "name" field; with neither, only the message is
  // kept.
  if (file.empty()) file = quotedField(desc, "name");
  *static_cast<std::string*>(out) = file.empty() ? message : file + ": " + message;
  return 1;  // found: stop the walk
}

}  // namespace

helpers::Error FailedIO(const char* call) {
  std::string cause;
  // Upward means innermost entry first, so the lowest-level system failure is found before the
  // wrappers above it.
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, findSystemError, &cause);
  if (cause.empty()) return CallFailed(call);
  return helpers::Error(std::string(call) + " failed", helpers::Error(cause));
}

helpers::Error FlushToDisk(hid_t file) {
  if (H5Fflush(file, H5F_SCOPE_GLOBAL) < 0) return FailedIO("H5Fflush");
  void* handle = nullptr;
  if (H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) < 0 || handle == nullptr) {
    return CallFailed("H5Fget_vfd_handle");
  }
  // The default (sec2) driver's handle is the file descriptor.
  const int fd = *static_cast<int*>(handle);
  if (::fsync(fd) != 0) {
    // errno is saved before H5Fget_name, whose calls may overwrite it.
    const int err = errno;
    char name[4096] = {};
    const bool named = H5Fget_name(file, name, sizeof name) > 0;
    return helpers::Error(std::string("fsync") + (named ? std::string(" ") + name : std::string()) + ": " +
                          std::strerror(err));
  }
  return {};
}

helpers::Error SyncPath(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return helpers::Error("open " + path + ": " + std::strerror(errno));
  const int rc = ::fsync(fd);
  // Saved before close, which may set errno itself; the descriptor is closed whatever fsync
  // returned.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return helpers::Error("fsync " + path + ": " + std::strerror(err));
  return {};
}

}  // namespace hdf5util
