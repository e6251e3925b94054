#include "hdf5util/Sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hdf5util/Group.hpp"

namespace hdf5util {

helpers::Error FlushToDisk(hid_t file) {
  if (H5Fflush(file, H5F_SCOPE_GLOBAL) < 0) return CallFailed("H5Fflush");
  void* handle = nullptr;
  if (H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) < 0 || handle == nullptr) {
    return CallFailed("H5Fget_vfd_handle");
  }
  // The default (sec2) driver's handle is the file descriptor.
  const int fd = *static_cast<int*>(handle);
  if (::fsync(fd) != 0) return helpers::Error(std::string("fsync: ") + std::strerror(errno));
  return {};
}

helpers::Error SyncPath(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return helpers::Error("open " + path + ": " + std::strerror(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return helpers::Error("fsync " + path + ": " + std::strerror(err));
  return {};
}

}  // namespace hdf5util
