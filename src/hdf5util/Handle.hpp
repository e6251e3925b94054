#pragma once

#include <hdf5.h>
#include <hdf5_hl.h>

#include <utility>

namespace hdf5util {

// Owns one HDF5 identifier and closes it when it goes away (result
// unchecked). Close() closes it now and reports the result for callers that
// must know. Handles are created, closed and destroyed only while holding
// hdf5util::Lock.
template <herr_t (*CloseFn)(hid_t)>
class Handle {
 public:
  Handle() = default;
  explicit Handle(hid_t id) : id_(id) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : id_(std::exchange(o.id_, -1)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      id_ = std::exchange(o.id_, -1);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  hid_t get() const { return id_; }
  bool valid() const { return id_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Closes now; true when there was nothing to close or the close succeeded.
  bool Close() {
    if (id_ < 0) return true;
    const herr_t rc = CloseFn(std::exchange(id_, -1));
    return rc >= 0;
  }

 private:
  void reset() {
    if (id_ >= 0) CloseFn(std::exchange(id_, -1));
  }
  hid_t id_ = -1;
};

using File = Handle<H5Fclose>;
using Group = Handle<H5Gclose>;
using Space = Handle<H5Sclose>;
using Type = Handle<H5Tclose>;
using Attr = Handle<H5Aclose>;
using Table = Handle<H5PTclose>;

}  // namespace hdf5util
