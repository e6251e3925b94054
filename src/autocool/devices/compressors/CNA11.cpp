/*
 * Builds a CNA11 through the generic bridge-device factory, returning its result and any error as
 * they come.
 */
#include "autocool/devices/compressors/CNA11.hpp"

#include <utility>

namespace compressors {

::helpers::Result<std::shared_ptr<CNA11>> NewCNA11(std::string_view address, std::int64_t port,
                                                   std::chrono::milliseconds timeout) {
  return autocool::devices::helpers::NewBridgeDevice<CNA11>(address, port, timeout);
}

}  // namespace compressors
