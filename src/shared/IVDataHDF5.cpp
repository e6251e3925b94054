/*
 * Exports IV sweep snapshots to HDF5. Each channel that has points becomes a group named by its
 * rank. The group carries scalar attributes written by ivGroupSchema and a packet table "Data" of
 * 12-byte compound records from newIVCompoundDatatype. CreateHDF5IVData writes everything into a
 * temporary file under the HDF5 lock, closes it with a checked close, and only then commits it to
 * the final path. RemoveStrayIVTemps deletes temporaries with the same prefix and suffix that an
 * interrupted export left behind.
 */
#include "shared/IVDataHDF5.hpp"

#include <hdf5_hl.h>

#include <cstddef>

#include "hdf5util/Handle.hpp"
#include "hdf5util/Library.hpp"
#include "helpers/AtomicFile.hpp"

namespace shared {

// The on-disk record is three 4-byte members with no padding; the compound type and the in-memory
// append both rely on this size.
static_assert(sizeof(IVDataEntry) == 12);

helpers::Result<hid_t> newIVCompoundDatatype() {
  // The compound's total size equals the struct's, so a contiguous array of IVDataEntry can be
  // appended as it lies in memory.
  const hid_t type = H5Tcreate(H5T_COMPOUND, sizeof(IVDataEntry));
  if (type < 0) return hdf5util::CallFailed("H5Tcreate");
  const struct {
    const char* name;
    std::size_t offset;
    hid_t type;
  } members[] = {{"BiasI", offsetof(IVDataEntry, BiasI), H5T_NATIVE_FLOAT},
                 {"MonitorV", offsetof(IVDataEntry, MonitorV), H5T_NATIVE_FLOAT},
                 {"Counts", offsetof(IVDataEntry, Counts), H5T_NATIVE_UINT32}};
  for (const auto& m : members) {
    // On an insert failure the partly built type is closed before returning; on success the caller
    // receives the open type id.
    if (H5Tinsert(type, m.name, m.offset, m.type) < 0) {
      H5Tclose(type);
      return helpers::Error(std::string("failed to insert '") + m.name + "'", hdf5util::CallFailed("H5Tinsert"));
    }
  }
  return type;
}

helpers::Result<hid_t> ivGroupSchema::CompoundType() const { return newIVCompoundDatatype(); }

helpers::Error ivGroupSchema::WriteAttrs(hid_t group, hid_t space) const {
  if (auto e = hdf5util::WriteAttrUint32(group, rank, space, "rank")) return e;
  if (auto e = hdf5util::WriteAttrUint8(group, mcuID, space, "mcuId")) return e;
  if (auto e = hdf5util::WriteAttrUint8(group, cuID, space, "cuId")) return e;
  // Stored as 0 or 1 in an 8-bit attribute rather than as an HDF5 boolean.
  if (auto e = hdf5util::WriteAttrUint8(group, ivdata.Inverted ? 1 : 0, space, "inverted")) return e;
  if (auto e = hdf5util::WriteAttrUint32(group, ivdata.IntSize, space, "intSize")) return e;
  if (auto e = hdf5util::WriteAttrFloat32(group, ivdata.Start, space, "biasIStart")) return e;
  if (auto e = hdf5util::WriteAttrFloat32(group, ivdata.Stop, space, "biasIStop")) return e;
  return hdf5util::WriteAttrFloat32(group, ivdata.Step, space, "biasIStep");
}

namespace {

// The temporary name of an export in progress: ".iv-<random number>.h5.tmp".
constexpr std::string_view kTempPrefix = ".iv-";
constexpr std::string_view kTempSuffix = ".h5.tmp";

// Writes every channel with points into the open file. Lock held.
helpers::Error writeGroups(hid_t file, const IVDataRquest& snapshot) {
  for (const auto& [rank, ch] : snapshot) {
    // A channel without points gets no group at all, so an empty snapshot yields a file with no
    // groups.
    if (ch.Data.empty()) continue;
    // 12 channel units per microcontroller.
    const std::uint32_t mcu = (rank - 1) / 12;
    const auto mcuId = static_cast<std::uint8_t>(mcu + 1);
    const auto cuId = static_cast<std::uint8_t>(rank - 12 * mcu);
    const std::string name = std::to_string(rank);
    if (auto e = hdf5util::InitGroup(file, name, ivGroupSchema(rank, mcuId, cuId, ch))) {
      return helpers::Error("iv group " + name, e);
    }
    // InitGroup created the group and its table; they are reopened here by name so the points can
    // be appended.
    hdf5util::Group group(H5Gopen2(file, name.c_str(), H5P_DEFAULT));
    if (!group) return helpers::Error("open group " + name, hdf5util::CallFailed("H5Gopen2"));
    hdf5util::Table table(H5PTopen(group.get(), "Data"));
    if (!table) return helpers::Error("open table in group " + name, hdf5util::CallFailed("H5PTopen"));
    // All of the channel's points go in one call, read straight from the vector's storage.
    if (H5PTappend(table.get(), ch.Data.size(), ch.Data.data()) < 0) {
      return helpers::Error("append to group " + name, hdf5util::CallFailed("H5PTappend"));
    }
  }
  return {};
}

}  // namespace

helpers::Error CreateHDF5IVData(const std::string& path, const IVDataRquest& snapshot) {
  // A unique temporary name: two exports at once never write one file.
  // Readable as any file the user's mask allows, as a created HDF5 file is.
  auto tmp = helpers::AtomicFile::Create(helpers::DirOf(path), kTempPrefix, kTempSuffix, 0666,
                                         helpers::AtomicFile::Mode::Masked);
  if (!tmp) return helpers::Error("create HDF5 file", tmp.Err());
  {
    // The braces end the lock and the file handle before Commit, so the rename only ever sees a
    // closed file.
    hdf5util::Lock lock;
    hdf5util::File file(H5Fcreate((*tmp)->TempPath().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
    if (!file) return helpers::Error("create HDF5 file", hdf5util::CallFailed("H5Fcreate"));
    if (auto e = writeGroups(file.get(), snapshot)) return e;
    // Closing explicitly lets a failed close, where buffered data may be lost, stop the commit.
    if (!file.Close()) return helpers::Error("close HDF5 file", hdf5util::CallFailed("H5Fclose"));
  }
  // Not committed on a failure: the temporary file is removed.
  if (auto e = (*tmp)->Commit(path)) return helpers::Error("save HDF5 file", e);
  return {};
}

std::vector<std::string> RemoveStrayIVTemps(const std::string& dir) {
  // Matching on the export's own prefix and suffix keeps other files in the directory untouched.
  return helpers::RemoveStrayTemps(dir, kTempPrefix, kTempSuffix);
}

}  // namespace shared
