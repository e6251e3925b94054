/*
 * Creates one HDF5 group per source: InitGroup makes the group under the root, then a scalar
 * dataspace that the schema's WriteAttrs passes to the WriteAttr helpers, then the schema's
 * compound type, and finally an empty fixed-length packet table "Data" of that type. Every
 * identifier is held in a Handle, so each early return closes what was opened so far, in reverse
 * order.
 */
#include "hdf5util/Group.hpp"

#include <hdf5_hl.h>

#include "hdf5util/Handle.hpp"

namespace hdf5util {

namespace {

helpers::Error writeAttr(hid_t group, hid_t type, const void* value, hid_t space, const std::string& name) {
  Attr attr(H5Acreate2(group, name.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT));
  // The Attr handle closes the attribute on both the failure and the success path; the written
  // value stays in the file.
  if (!attr) return CallFailed("H5Acreate2");
  if (H5Awrite(attr.get(), type, value) < 0) return CallFailed("H5Awrite");
  return {};
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

helpers::Error CallFailed(const char* call) { return helpers::Error(std::string(call) + " failed"); }

helpers::Error WriteAttrUint8(hid_t group, std::uint8_t value, hid_t space, const std::string& name) {
  return writeAttr(group, H5T_NATIVE_UINT8, &value, space, name);
}

helpers::Error WriteAttrUint32(hid_t group, std::uint32_t value, hid_t space, const std::string& name) {
  return writeAttr(group, H5T_NATIVE_UINT32, &value, space, name);
}

helpers::Error WriteAttrFloat32(hid_t group, float value, hid_t space, const std::string& name) {
  return writeAttr(group, H5T_NATIVE_FLOAT, &value, space, name);
}

helpers::Error InitGroup(hid_t file, const std::string& name, const GroupSchema& schema) {
  // Declared in opening order so that they close in reverse.
  Group group(H5Gcreate2(file, ("/" + name).c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  if (!group) return helpers::Error("create group " + quoted(name), CallFailed("H5Gcreate2"));
  Space space(H5Screate(H5S_SCALAR));
  if (!space) return helpers::Error("create scalar dataspace", CallFailed("H5Screate"));
  if (helpers::Error err = schema.WriteAttrs(group.get(), space.get())) return err;
  auto typeId = schema.CompoundType();
  if (!typeId) return typeId.Err();
  // Wrapped only after the schema succeeded, so the compound type is closed on every later return,
  // since the schema leaves closing it to the caller.
  Type type(*typeId);
  Table table(H5PTcreate_fl(group.get(), "Data", type.get(), kChunkRecords, 0));
  if (!table) return helpers::Error("create table in group " + quoted(name), CallFailed("H5PTcreate_fl"));
  return {};
}

}  // namespace hdf5util
