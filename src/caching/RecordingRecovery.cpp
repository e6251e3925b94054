#include "caching/RecordingRecovery.hpp"

#include <sys/stat.h>

#include <hdf5_hl.h>

#include <cerrno>
#include <cstdint>

#include "caching/RecordingJSON.hpp"
#include "hdf5util/Group.hpp"
#include "hdf5util/Handle.hpp"
#include "hdf5util/Library.hpp"
#include "helpers/Log.hpp"

namespace caching {

namespace {

// Records in the "Data" tables of all root groups of an open file. Call with
// the HDF5 lock held.
std::uint64_t countRecords(hid_t file) {
  H5G_info_t info{};
  if (H5Gget_info(file, &info) < 0) return 0;
  std::uint64_t total = 0;
  for (hsize_t i = 0; i < info.nlinks; ++i) {
    const ssize_t len = H5Lget_name_by_idx(file, ".", H5_INDEX_NAME, H5_ITER_INC, i, nullptr, 0, H5P_DEFAULT);
    if (len < 0) continue;
    std::string name(static_cast<std::size_t>(len) + 1, '\0');
    if (H5Lget_name_by_idx(file, ".", H5_INDEX_NAME, H5_ITER_INC, i, name.data(), name.size(), H5P_DEFAULT) < 0) {
      continue;
    }
    name.resize(static_cast<std::size_t>(len));
    hdf5util::Group group(H5Gopen2(file, name.c_str(), H5P_DEFAULT));
    if (!group || H5Lexists(group.get(), "Data", H5P_DEFAULT) <= 0) continue;
    hdf5util::Table table(H5PTopen(group.get(), "Data"));
    hsize_t n = 0;
    if (table && H5PTget_num_packets(table.get(), &n) >= 0) total += n;
  }
  return total;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

bool RecoverRecording(const std::string& h5Path) {
  for (const std::string& stray : RemoveStrayJSONTemps(h5Path)) {
    helpers::LogInfo("hdf5 recording: removed the temporary file of an interrupted export", {{"path", stray}});
  }
  const std::string json = toJSONFile(h5Path);
  // A complete export is there (or cannot be told apart from one): the file
  // holds nothing it lacks.
  if (!exists(h5Path) || exists(json)) return false;

  hdf5util::File file;
  std::uint64_t records = 0;
  {
    hdf5util::Lock lock;
    file = hdf5util::File(H5Fopen(h5Path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
    if (file) records = countRecords(file.get());
  }
  if (!file) {
    helpers::LogWarn("hdf5 recording: the recording a previous run left cannot be read; it is replaced",
                     {{"path", h5Path}, {"error", hdf5util::CallFailed("H5Fopen").Text()}});
    return false;
  }
  bool saved = true;
  if (records > 0) {
    // The run that wrote it ended before its export: the copy a stop writes.
    saved = copy2json(file.get(), h5Path);
    if (saved) {
      helpers::LogInfo("hdf5 recording: saved an interrupted recording as json",
                       {{"path", json}, {"records", std::to_string(records)}});
    } else {
      helpers::LogError("hdf5 recording: an interrupted recording could not be saved as json; its file is kept",
                        {{"path", h5Path}, {"records", std::to_string(records)}});
    }
  }
  hdf5util::Lock lock;
  file.Close();
  return !saved;
}

}  // namespace caching
