#pragma once

#include <hdf5.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hdf5util/Group.hpp"
#include "helpers/Error.hpp"
#include "shared/IVData.hpp"

namespace shared {

// The group of one channel in an IV export.
struct ivGroupSchema final : hdf5util::GroupSchema {
  std::uint32_t rank = 0;
  std::uint8_t mcuID = 0;
  std::uint8_t cuID = 0;
  const IVDataChannelRequest& ivdata;

  ivGroupSchema(std::uint32_t r, std::uint8_t m, std::uint8_t c, const IVDataChannelRequest& d)
      : rank(r), mcuID(m), cuID(c), ivdata(d) {}
  helpers::Result<hid_t> CompoundType() const override;
  helpers::Error WriteAttrs(hid_t group, hid_t space) const override;
};

// The 12-byte record type: "BiasI" (float at 0), "MonitorV" (float at 4),
// "Counts" (uint32 at 8).
helpers::Result<hid_t> newIVCompoundDatatype();

// Writes the snapshot as an HDF5 file at `path`: one group per channel that
// holds points. The file is built under a unique temporary name in the same
// directory, its close checked and its bytes synced, and only then renamed
// to `path`; a failure leaves no file behind and never a truncated one under
// `path`. Takes the HDF5 lock itself.
helpers::Error CreateHDF5IVData(const std::string& path, const IVDataRquest& snapshot);

// Removes the temporary files of IV exports that a crash cut short from the
// export directory `dir`; returns their paths. For the start.
std::vector<std::string> RemoveStrayIVTemps(const std::string& dir);

}  // namespace shared
