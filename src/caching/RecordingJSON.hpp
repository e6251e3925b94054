#pragma once

#include <hdf5.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "helpers/Error.hpp"

namespace caching {

// Writes the JSON copy of the open recording file `file` (a negative id: no
// file) next to `h5Path` (see toJSONFile). The document is streamed group by
// group in bounded blocks, so memory stays flat whatever the recording's
// size, and goes to a temporary name that is renamed over the export only
// when complete. Takes hdf5util::Lock for each step itself; call it without
// the lock. Failures are logged.
void copy2json(hid_t file, const std::string& h5Path);

// The export's path: a final ".h5" of the last path element replaced by
// ".json", otherwise ".json" appended.
std::string toJSONFile(std::string_view path);

// A group name read as a decimal channel rank; "invalid group name: <name>"
// otherwise.
helpers::Result<std::uint32_t> groupNameToRank(const std::string& name);

// Records read per block while exporting.
inline constexpr std::size_t kJSONBlockRecords = 65536;

}  // namespace caching
