#include "web/UploadSpool.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <utility>

namespace web {

struct UploadSpool::State {
  State(std::uint64_t total, std::uint64_t keepFree, FreeBytes freeBytes)
      : total(total), keepFree(keepFree), freeBytes(std::move(freeBytes)) {}

  // Takes `bytes` more when they fit; false otherwise.
  bool take(std::uint64_t bytes, const std::string& folder) {
    // Asked before the lock: a file system's figures are a system call away.
    const std::optional<std::uint64_t> free = freeBytes(folder);
    std::lock_guard lk(mu);
    if (bytes > total - used) return false;
    // What is held may not be written yet: counted as if it were. A file
    // system whose free room cannot be told is taken as having room.
    if (free && *free < keepFree + used + bytes) return false;
    used += bytes;
    return true;
  }

  const std::uint64_t total;
  const std::uint64_t keepFree;
  const FreeBytes freeBytes;
  std::mutex mu;
  std::uint64_t used = 0;  // under mu
};

namespace {

std::optional<std::uint64_t> StatFree(const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  const unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
  return bytes > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
}

}  // namespace

UploadSpool::Share::Share(Share&& other) noexcept
    : state_(std::move(other.state_)), folder_(std::move(other.folder_)), bytes_(std::exchange(other.bytes_, 0)) {}

UploadSpool::Share& UploadSpool::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
    folder_ = std::move(other.folder_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

UploadSpool::Share::~Share() { Release(); }

bool UploadSpool::Share::Grow(std::uint64_t more) {
  if (!state_ || !state_->take(more, folder_)) return false;
  bytes_ += more;
  return true;
}

void UploadSpool::Share::Release() {
  auto state = std::move(state_);
  state_.reset();
  const std::uint64_t bytes = std::exchange(bytes_, 0);
  if (!state) return;
  std::lock_guard lk(state->mu);
  state->used -= std::min(state->used, bytes);
}

UploadSpool::UploadSpool(std::uint64_t total, std::uint64_t keepFree, FreeBytes freeBytes)
    : state_(std::make_shared<State>(total, keepFree, freeBytes ? std::move(freeBytes) : FreeBytes(StatFree))) {}

std::uint64_t UploadSpool::Total() const { return state_->total; }

std::uint64_t UploadSpool::InUse() const {
  std::lock_guard lk(state_->mu);
  return state_->used;
}

std::optional<UploadSpool::Share> UploadSpool::TryTake(std::uint64_t bytes, const std::string& folder) {
  if (!state_->take(bytes, folder)) return std::nullopt;
  return Share(state_, folder, bytes);
}

}  // namespace web
