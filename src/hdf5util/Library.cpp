#include "hdf5util/Library.hpp"

#include <hdf5.h>

#include <atomic>
#include <cstdint>

namespace hdf5util {

namespace {

// Bumped by CloseLibrary: a reopened library starts with fresh per-thread
// error settings, so each thread silences it again.
std::atomic<std::uint64_t> libraryGeneration{1};

}  // namespace

std::mutex& LibraryMutex() {
  static std::mutex mu;
  return mu;
}

Lock::Lock() : lk_(LibraryMutex()) {
  thread_local std::uint64_t silencedGeneration = 0;
  const std::uint64_t gen = libraryGeneration.load(std::memory_order_relaxed);
  if (silencedGeneration != gen) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    silencedGeneration = gen;
  }
}

void CloseLibrary() {
  Lock lock;
  H5close();
  libraryGeneration.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace hdf5util
