#pragma once

// Reads HDF5 files back in tests through the HDF5 library: group names,
// attributes with their stored types, the "Data" table's compound type,
// storage layout and records. Every call takes the process-wide HDF5 lock.

#include <hdf5.h>
#include <hdf5_hl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hdf5util/Handle.hpp"
#include "hdf5util/Library.hpp"

namespace testsupport {

// One member of a compound type: name, byte offset, and the native type it
// equals ("int64", "uint32", "uint8", "float", "double" or "other").
struct CompoundMember {
  std::string name;
  std::size_t offset = 0;
  std::string type;
  bool operator==(const CompoundMember&) const = default;
};

// Storage layout of a "Data" table.
struct TableLayout {
  std::vector<CompoundMember> members;
  std::size_t recordSize = 0;
  hsize_t records = 0;
  bool unlimited = false;
  hsize_t chunk = 0;
  bool deflate = false;
  unsigned deflateLevel = 99;
};

inline std::string NativeName(hid_t t) {
  struct {
    hid_t id;
    const char* name;
  } const known[] = {{H5T_NATIVE_INT64, "int64"},
                     {H5T_NATIVE_UINT32, "uint32"},
                     {H5T_NATIVE_UINT8, "uint8"},
                     {H5T_NATIVE_FLOAT, "float"},
                     {H5T_NATIVE_DOUBLE, "double"}};
  for (const auto& k : known) {
    if (H5Tequal(t, k.id) > 0) return k.name;
  }
  return "other";
}

class Hdf5Reader {
 public:
  explicit Hdf5Reader(const std::string& path) {
    hdf5util::Lock lock;
    file_ = hdf5util::File(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
  }
  ~Hdf5Reader() {
    hdf5util::Lock lock;
    file_.Close();
  }
  bool Ok() const { return file_.valid(); }

  // Names of the root's members in name order.
  std::vector<std::string> Groups() const {
    hdf5util::Lock lock;
    std::vector<std::string> out;
    H5G_info_t info{};
    if (H5Gget_info(file_.get(), &info) < 0) return out;
    for (hsize_t i = 0; i < info.nlinks; ++i) {
      char name[256] = {};
      H5Lget_name_by_idx(file_.get(), ".", H5_INDEX_NAME, H5_ITER_INC, i, name, sizeof name, H5P_DEFAULT);
      out.emplace_back(name);
    }
    return out;
  }

  // Attribute names of a group in creation order.
  std::vector<std::string> AttrNames(const std::string& group) const {
    hdf5util::Lock lock;
    std::vector<std::string> out;
    hdf5util::Group g(H5Gopen2(file_.get(), group.c_str(), H5P_DEFAULT));
    if (!g) return out;
    H5O_info_t oi{};
    if (H5Oget_info2(g.get(), &oi, H5O_INFO_NUM_ATTRS) < 0) return out;
    for (hsize_t i = 0; i < oi.num_attrs; ++i) {
      hdf5util::Attr a(H5Aopen_by_idx(g.get(), ".", H5_INDEX_CRT_ORDER, H5_ITER_INC, i, H5P_DEFAULT, H5P_DEFAULT));
      if (!a) a = hdf5util::Attr(H5Aopen_by_idx(g.get(), ".", H5_INDEX_NAME, H5_ITER_INC, i, H5P_DEFAULT, H5P_DEFAULT));
      char name[256] = {};
      H5Aget_name(a.get(), sizeof name, name);
      out.emplace_back(name);
    }
    return out;
  }

  // The stored type of a scalar attribute and its value read as double;
  // nullopt when missing or not scalar.
  std::optional<std::pair<std::string, double>> Attr(const std::string& group, const std::string& name) const {
    hdf5util::Lock lock;
    hdf5util::Group g(H5Gopen2(file_.get(), group.c_str(), H5P_DEFAULT));
    if (!g || H5Aexists(g.get(), name.c_str()) <= 0) return std::nullopt;
    hdf5util::Attr a(H5Aopen(g.get(), name.c_str(), H5P_DEFAULT));
    hdf5util::Space s(H5Aget_space(a.get()));
    if (H5Sget_simple_extent_type(s.get()) != H5S_SCALAR) return std::nullopt;
    hdf5util::Type stored(H5Aget_type(a.get()));
    hdf5util::Type native(H5Tget_native_type(stored.get(), H5T_DIR_DEFAULT));
    double v = 0;
    if (H5Aread(a.get(), H5T_NATIVE_DOUBLE, &v) < 0) return std::nullopt;
    return std::make_pair(NativeName(native.get()), v);
  }

  std::optional<TableLayout> Layout(const std::string& group) const {
    hdf5util::Lock lock;
    hdf5util::Group g(H5Gopen2(file_.get(), group.c_str(), H5P_DEFAULT));
    if (!g || H5Lexists(g.get(), "Data", H5P_DEFAULT) <= 0) return std::nullopt;
    hid_t d = H5Dopen2(g.get(), "Data", H5P_DEFAULT);
    if (d < 0) return std::nullopt;
    TableLayout out;
    hdf5util::Type t(H5Dget_type(d));
    out.recordSize = H5Tget_size(t.get());
    const int n = H5Tget_nmembers(t.get());
    for (int i = 0; i < n; ++i) {
      char* name = H5Tget_member_name(t.get(), static_cast<unsigned>(i));
      hdf5util::Type mt(H5Tget_member_type(t.get(), static_cast<unsigned>(i)));
      hdf5util::Type native(H5Tget_native_type(mt.get(), H5T_DIR_DEFAULT));
      out.members.push_back({name, H5Tget_member_offset(t.get(), static_cast<unsigned>(i)), NativeName(native.get())});
      H5free_memory(name);
    }
    hdf5util::Space s(H5Dget_space(d));
    hsize_t dims[1] = {0}, maxdims[1] = {0};
    H5Sget_simple_extent_dims(s.get(), dims, maxdims);
    out.records = dims[0];
    out.unlimited = maxdims[0] == H5S_UNLIMITED;
    hid_t plist = H5Dget_create_plist(d);
    hsize_t chunk[1] = {0};
    if (H5Pget_layout(plist) == H5D_CHUNKED) H5Pget_chunk(plist, 1, chunk);
    out.chunk = chunk[0];
    const int nf = H5Pget_nfilters(plist);
    for (int i = 0; i < nf; ++i) {
      unsigned flags = 0;
      size_t nelem = 1;
      unsigned values[1] = {0};
      char fname[64];
      unsigned config = 0;
      const H5Z_filter_t f =
          H5Pget_filter2(plist, static_cast<unsigned>(i), &flags, &nelem, values, sizeof fname, fname, &config);
      if (f == H5Z_FILTER_DEFLATE) {
        out.deflate = true;
        out.deflateLevel = nelem > 0 ? values[0] : 99;
      }
    }
    H5Pclose(plist);
    H5Dclose(d);
    return out;
  }

  // All records of a group's "Data" table as T (memory layout = file record).
  template <class T>
  std::vector<T> Records(const std::string& group) const {
    hdf5util::Lock lock;
    std::vector<T> out;
    hdf5util::Group g(H5Gopen2(file_.get(), group.c_str(), H5P_DEFAULT));
    if (!g) return out;
    hdf5util::Table t(H5PTopen(g.get(), "Data"));
    if (!t) return out;
    hsize_t n = 0;
    H5PTget_num_packets(t.get(), &n);
    out.resize(n);
    if (n > 0) H5PTread_packets(t.get(), 0, n, out.data());
    return out;
  }

 private:
  hdf5util::File file_;
};

}  // namespace testsupport
