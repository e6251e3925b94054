#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The disk room that uploads hold in the uploads folder, from the first byte
// of their body until their file is gone: while the body comes in, while the
// upload waits for room to be parsed, while it is parsed. An upload takes
// room before each write of its file, as much as it writes; one that finds
// none left within the total, or that would leave the folder's file system
// with less free room than it must keep (for a recording to go on), is
// refused then and there. Room comes back when the share goes.
namespace web {

class UploadSpool {
  struct State;

 public:
  // The room one upload holds; given back when this goes (or with Release).
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share();
    std::uint64_t Bytes() const { return bytes_; }
    // Holds `more` bytes beside those held; false (nothing taken) when they
    // do not fit.
    bool Grow(std::uint64_t more);
    void Release();

   private:
    friend class UploadSpool;
    Share(std::shared_ptr<State> state, std::string folder, std::uint64_t bytes)
        : state_(std::move(state)), folder_(std::move(folder)), bytes_(bytes) {}
    std::shared_ptr<State> state_;
    std::string folder_;
    std::uint64_t bytes_ = 0;
  };

  // The free bytes of the file system that holds a folder; nullopt when it
  // cannot be told.
  using FreeBytes = std::function<std::optional<std::uint64_t>(const std::string& folder)>;

  // `total`: the most that uploads hold together; `keepFree`: what they
  // leave free on the folder's file system. `freeBytes`: statvfs by default.
  UploadSpool(std::uint64_t total, std::uint64_t keepFree, FreeBytes freeBytes = {});
  UploadSpool(const UploadSpool&) = delete;
  UploadSpool& operator=(const UploadSpool&) = delete;

  std::uint64_t Total() const;
  std::uint64_t InUse() const;

  // `bytes` for a file to be written into `folder`: nullopt when they do not
  // fit within the total beside those held, or when the file system would
  // then keep less than `keepFree` free (what is held and not written yet
  // counted as written).
  std::optional<Share> TryTake(std::uint64_t bytes, const std::string& folder);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace web
