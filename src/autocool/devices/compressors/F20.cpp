#include "autocool/devices/compressors/F20.hpp"

#include <utility>

namespace compressors {

::helpers::Result<std::shared_ptr<F20>> NewF20(std::string_view address, std::int64_t port,
                                                std::chrono::milliseconds timeout) {
  auto client = autocool::devices::helpers::NewApiClient(address, port, timeout);
  if (!client) return client.Err();
  return std::make_shared<F20>(std::move(*client));
}

}  // namespace compressors
