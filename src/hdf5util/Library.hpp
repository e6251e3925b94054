#pragma once

#include <mutex>

namespace hdf5util {

// The one process-wide HDF5 lock. The high-level packet tables are not
// thread-safe even in a thread-safe build of the C library, so every HDF5
// call of the process runs while holding it. It is the innermost lock: no
// model, recorder or channel lock may be taken while it is held.
//
// Taking it also switches HDF5's automatic error printing off for the calling
// thread (the error stack is per thread), so failures reach us only as
// failed calls.
class Lock {
 public:
  Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  std::unique_lock<std::mutex> lk_;
};

// The mutex behind Lock, for code that must hold it without calling HDF5
// (benchmarks and tests that hold the library busy).
std::mutex& LibraryMutex();

// Closes the HDF5 library under the lock. Any later HDF5 call opens it again.
void CloseLibrary();

}  // namespace hdf5util
