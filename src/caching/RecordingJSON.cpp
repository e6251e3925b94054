#include "caching/RecordingJSON.hpp"

#include <hdf5_hl.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "caching/HDF5Context.hpp"
#include "hdf5util/Group.hpp"
#include "hdf5util/Handle.hpp"
#include "hdf5util/Library.hpp"
#include "helpers/AtomicFile.hpp"
#include "helpers/Log.hpp"
#include "helpers/LogLimiter.hpp"
#include "helpers/Say.hpp"

namespace caching {

namespace {

// Output bytes are collected up to this size before each file write.
constexpr std::size_t kWriteChunk = 1 << 20;

// The open group and table of one member; closed under the HDF5 lock. Never
// destroyed while the lock is held.
struct Member {
  std::string name;
  std::uint32_t key = 0;
  std::uint8_t mcuId = 0;
  std::uint8_t cuId = 0;
  std::uint32_t rank = 0;
  hsize_t records = 0;
  hdf5util::Group group;
  hdf5util::Table table;

  Member() = default;
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;
  ~Member() {
    if (!group && !table) return;
    hdf5util::Lock lock;
    table.Close();
    group.Close();
  }
};

template <class T>
std::optional<T> readAttr(hid_t group, const char* name, hid_t type) {
  if (H5Aexists(group, name) <= 0) return std::nullopt;
  hdf5util::Attr attr(H5Aopen(group, name, H5P_DEFAULT));
  if (!attr) return std::nullopt;
  T value{};
  if (H5Aread(attr.get(), type, &value) < 0) return std::nullopt;
  return value;
}

// Opens member `idx` of the root and reads what its entry's header needs.
// False when the member is left out (with the log line its reason asks for).
bool openMember(hid_t file, hsize_t idx, Member& m) {
  hdf5util::Lock lock;
  const ssize_t len = H5Lget_name_by_idx(file, ".", H5_INDEX_NAME, H5_ITER_INC, idx, nullptr, 0, H5P_DEFAULT);
  if (len < 0) return false;
  m.name.assign(static_cast<std::size_t>(len) + 1, '\0');
  if (H5Lget_name_by_idx(file, ".", H5_INDEX_NAME, H5_ITER_INC, idx, m.name.data(), m.name.size(), H5P_DEFAULT) < 0) {
    return false;
  }
  m.name.resize(static_cast<std::size_t>(len));
  m.group = hdf5util::Group(H5Gopen2(file, m.name.c_str(), H5P_DEFAULT));
  if (!m.group) return false;
  const auto mcu = readAttr<std::uint8_t>(m.group.get(), "mcuId", H5T_NATIVE_UINT8);
  if (!mcu || *mcu == 0) {
    helpers::LimitedWarn("cant properly read mcuid from group " + m.name);
    return false;
  }
  const auto cu = readAttr<std::uint8_t>(m.group.get(), "cuId", H5T_NATIVE_UINT8);
  if (!cu || *cu == 0) {
    helpers::LimitedWarn("cant properly read cuid from group " + m.name);
    return false;
  }
  const auto rank = readAttr<std::uint32_t>(m.group.get(), "rank", H5T_NATIVE_UINT32);
  if (!rank || *rank == 0) {
    helpers::LimitedWarn("cant properly read rank from group " + m.name);
    return false;
  }
  m.table = hdf5util::Table(H5PTopen(m.group.get(), "Data"));
  if (!m.table) {
    helpers::LimitedWarn("cant properly read data table from group " + m.name);
    return false;
  }
  hsize_t n = 0;
  if (H5PTget_num_packets(m.table.get(), &n) < 0) n = 0;
  auto key = groupNameToRank(m.name);
  if (!key) {
    helpers::LogLimiter::Shared().LogKeyed("invalid group name", helpers::LogLevel::Error, key.Err().Text());
    return false;
  }
  m.key = *key;
  m.mcuId = *mcu;
  m.cuId = *cu;
  m.rank = *rank;
  m.records = n;
  return true;
}

// Buffered output into the temporary file; remembers the first failure.
class Out {
 public:
  explicit Out(helpers::AtomicFile& f) : f_(f), buf_(kWriteChunk + kRecordRoom) {}
  void Put(std::string_view s) {
    if (s.size() > kRecordRoom) {
      Drain();
      if (!err_) err_ = f_.Write(s);
      return;
    }
    char* p = Room();
    std::memcpy(p, s.data(), s.size());
    used_ += s.size();
  }
  template <class N>
  void Num(N v) {
    char* p = Room();
    used_ = static_cast<std::size_t>(std::to_chars(p, p + 24, v).ptr - buf_.data());
  }
  // At least kRecordRoom free bytes at the end of what is held.
  char* Room() {
    if (used_ >= kWriteChunk) Drain();
    return buf_.data() + used_;
  }
  // Marks the bytes up to `end` (inside the room) as held.
  void Advance(char* end) { used_ = static_cast<std::size_t>(end - buf_.data()); }
  void Drain() {
    if (!err_ && used_ > 0) err_ = f_.Write(std::string_view(buf_.data(), used_));
    // Long exports go to the device while they are formatted: the final
    // sync then waits for little.
    written_ += used_;
    if (written_ - lastWriteBack_ >= kWriteBackStep) {
      f_.StartWriteBack();
      lastWriteBack_ = written_;
    }
    used_ = 0;
  }
  const helpers::Error& Err() const { return err_; }

  // Room for one record's text (the longest is under 100 bytes).
  static constexpr std::size_t kRecordRoom = 256;

 private:
  helpers::AtomicFile& f_;
  std::vector<char> buf_;
  std::size_t used_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t lastWriteBack_ = 0;
  helpers::Error err_;
  static constexpr std::uint64_t kWriteBackStep = 32 << 20;
};

template <std::size_t N>
char* copyLit(char* p, const char (&lit)[N]) {
  std::memcpy(p, lit, N - 1);
  return p + N - 1;
}

// Reads `n` records from `start` into `out`. A block that cannot be read in
// one call is read again chunk by chunk, so that one damaged chunk costs only
// its own records; those are left as zero records (time 0, counts 0), the
// list keeping the length the table reports. Returns how many records could
// not be read.
std::size_t readRecords(hid_t table, hsize_t start, std::size_t n, RecordingDataPoint* out) {
  hdf5util::Lock lock;
  if (H5PTread_packets(table, start, n, out) >= 0) return 0;
  std::size_t lost = 0;
  for (std::size_t at = 0; at < n; at += hdf5util::kChunkRecords) {
    const std::size_t len = std::min<std::size_t>(hdf5util::kChunkRecords, n - at);
    if (H5PTread_packets(table, start + at, len, out + at) < 0) {
      std::fill(out + at, out + at + len, RecordingDataPoint{});
      lost += len;
    }
  }
  return lost;
}

// Writes one member's entry: every record the table holds. Returns how many
// of them could not be read (written as zero records).
std::uint64_t writeMember(Member& m, Out& out, std::vector<RecordingDataPoint>& block) {
  out.Put("\t\"");
  out.Num(m.key);
  out.Put("\": {\n\t\t\"mcuId\": ");
  out.Num(unsigned{m.mcuId});
  out.Put(",\n\t\t\"cuId\": ");
  out.Num(unsigned{m.cuId});
  out.Put(",\n\t\t\"rank\": ");
  out.Num(m.rank);
  out.Put(",\n\t\t\"data\": ");
  if (m.records == 0) {
    out.Put("[]\n\t}");
    return 0;
  }
  out.Put("[\n");
  std::uint64_t lost = 0;
  for (hsize_t start = 0; start < m.records && !out.Err(); start += block.size()) {
    const std::size_t n = static_cast<std::size_t>(std::min<hsize_t>(block.size(), m.records - start));
    lost += readRecords(m.table.get(), start, n, block.data());
    for (std::size_t i = 0; i < n; ++i) {
      char* p = out.Room();
      p = copyLit(p, "\t\t\t{\n\t\t\t\t\"time\": ");
      p = std::to_chars(p, p + 24, block[i].Time).ptr;
      p = copyLit(p, ",\n\t\t\t\t\"counts\": ");
      p = std::to_chars(p, p + 24, block[i].Counts).ptr;
      p = start + i + 1 < m.records ? copyLit(p, "\n\t\t\t},\n") : copyLit(p, "\n\t\t\t}\n");
      out.Advance(p);
    }
  }
  out.Put("\t\t]\n\t}");
  return lost;
}

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The temporary name of an export in progress: ".<export name>-<random number>.tmp".
std::string jsonTempPrefix(const std::string& target) {
  std::string prefix(1, '.');
  prefix.append(baseName(target)).push_back('-');
  return prefix;
}

}  // namespace

std::string toJSONFile(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot != std::string_view::npos && last.substr(dot) == ".h5") {
    return std::string(path.substr(0, path.size() - 3)) + ".json";
  }
  return std::string(path) + ".json";
}

helpers::Result<std::uint32_t> groupNameToRank(const std::string& name) {
  std::uint32_t v = 0;
  const char* first = name.data();
  const char* last = name.data() + name.size();
  if (!name.empty() && name[0] == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, v);
  if (first == last || ec != std::errc() || end != last) return helpers::Error("invalid group name: " + name);
  return v;
}

bool copy2json(hid_t file, const std::string& h5Path, std::size_t blockRecords) {
  if (file < 0) {
    helpers::LimitedInfo("no recording data to save as json");
    return false;
  }
  hsize_t count = 0;
  {
    hdf5util::Lock lock;
    H5G_info_t info{};
    if (H5Gget_info(file, &info) < 0) {
      helpers::Say("no objects");
      return false;
    }
    count = info.nlinks;
  }

  // The export goes to a temporary name and replaces the final name only
  // when complete: a crash or a full disk never leaves a partial document.
  // Its bits are 0666 narrowed by the process's file-creation mask.
  const std::string target = toJSONFile(h5Path);
  auto tmp = helpers::AtomicFile::Create(helpers::DirOf(target), jsonTempPrefix(target), kJSONTempSuffix, 0666,
                                         helpers::AtomicFile::Mode::Masked);
  if (!tmp) {
    helpers::LogLimiter::Shared().LogKeyed("recording json: create", helpers::LogLevel::Error, tmp.Err().Text());
    return false;
  }
  Out out(**tmp);
  std::vector<RecordingDataPoint> block(std::max<std::size_t>(blockRecords, 1));
  bool first = true;
  out.Put("{");
  for (hsize_t idx = 0; idx < count && !out.Err(); ++idx) {
    Member m;
    if (!openMember(file, idx, m)) continue;
    out.Put(first ? "\n" : ",\n");
    first = false;
    if (const std::uint64_t lost = writeMember(m, out, block); lost > 0) {
      helpers::LimitedError("recording json: " + std::to_string(lost) + " of " + std::to_string(m.records) +
                            " records of group " + m.name + " in " + h5Path +
                            " could not be read (H5PTread_packets failed); written as zero records");
    }
  }
  out.Put(first ? "}" : "\n}");
  out.Drain();
  if (out.Err()) {
    helpers::LogLimiter::Shared().LogKeyed("Error writing to recording to json file", helpers::LogLevel::Error,
                                           "Error writing to recording to json file: " + out.Err().Text() + "\n");
    return false;
  }
  if (helpers::Error err = (*tmp)->Commit(target)) {
    helpers::LogLimiter::Shared().LogKeyed("Error writing to recording to json file", helpers::LogLevel::Error,
                                           "Error writing to recording to json file: " + err.Text() + "\n");
    return false;
  }
  return true;
}

std::vector<std::string> RemoveStrayJSONTemps(const std::string& h5Path) {
  const std::string target = toJSONFile(h5Path);
  return helpers::RemoveStrayTemps(helpers::DirOf(target), jsonTempPrefix(target), kJSONTempSuffix);
}

}  // namespace caching
