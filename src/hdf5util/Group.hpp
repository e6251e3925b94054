#pragma once

#include <hdf5.h>

#include <cstdint>
#include <string>

#include "helpers/Error.hpp"

namespace hdf5util {

// Describes one kind of source group: its record type and its attributes.
class GroupSchema {
 public:
  virtual ~GroupSchema() = default;
  // A new compound datatype for the group's "Data" records; the caller
  // closes it.
  virtual helpers::Result<hid_t> CompoundType() const = 0;
  // Writes every attribute of the group in the file kind's order; stops at
  // the first failure and returns it.
  virtual helpers::Error WriteAttrs(hid_t group, hid_t scalarSpace) const = 0;
};

// Creates the group `name` under the root of `file`: its attributes, then an
// empty "Data" packet table (chunks of 128 records, deflate level 0). Call
// with hdf5util::Lock held.
helpers::Error InitGroup(hid_t file, const std::string& name, const GroupSchema& schema);

// One scalar attribute of the given native type. Call with the lock held.
helpers::Error WriteAttrUint8(hid_t group, std::uint8_t value, hid_t space, const std::string& name);
helpers::Error WriteAttrUint32(hid_t group, std::uint32_t value, hid_t space, const std::string& name);
helpers::Error WriteAttrFloat32(hid_t group, float value, hid_t space, const std::string& name);

// The cause carried inside our errors when an HDF5 call fails (the library
// reports only a negative status): "<call> failed".
helpers::Error CallFailed(const char* call);

// Records per chunk of every "Data" table.
inline constexpr hsize_t kChunkRecords = 128;

}  // namespace hdf5util
