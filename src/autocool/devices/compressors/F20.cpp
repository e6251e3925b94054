/*
 * Builds an F20 through the generic bridge-device factory, passing its result and any error
 * straight through.
 */
#include "autocool/devices/compressors/F20.hpp"

#include <utility>

namespace compressors {

::helpers::Result<std::shared_ptr<F20>> NewF20(std::string_view address, std::int64_t port,
                                               std::chrono::milliseconds timeout) {
  return autocool::devices::helpers::NewBridgeDevice<F20>(address, port, timeout);
}

}  // namespace compressors
