#pragma once

#include <hdf5.h>

#include <string>

#include "helpers/Error.hpp"

namespace hdf5util {

// Flushes an open file (global scope) and then forces its bytes to the
// storage device, so that what was appended survives a crash or a power
// loss. Call with hdf5util::Lock held.
helpers::Error FlushToDisk(hid_t file);

// Forces the bytes of a closed file at `path` to the storage device.
helpers::Error SyncPath(const std::string& path);

// CallFailed(call) carrying, when the call failed on the file system, which
// file and why ("H5PTappend failed: /data/recording.h5: No space left on
// device"), as the library's error stack of this thread records them. Call
// with hdf5util::Lock held, right after the failed call.
helpers::Error FailedIO(const char* call);

}  // namespace hdf5util
