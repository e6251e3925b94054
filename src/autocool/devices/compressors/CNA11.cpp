#include "autocool/devices/compressors/CNA11.hpp"

#include <utility>

namespace compressors {

::helpers::Result<std::shared_ptr<CNA11>> NewCNA11(std::string_view address, std::int64_t port,
                                                std::chrono::milliseconds timeout) {
  auto client = autocool::devices::helpers::NewApiClient(address, port, timeout);
  if (!client) return client.Err();
  return std::make_shared<CNA11>(std::move(*client));
}

}  // namespace compressors
