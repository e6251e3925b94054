#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "autocool/devices/compressors/BridgeCompressor.hpp"

namespace compressors {

// The compressor kind "CNA11", reached through the device bridge.
class CNA11 final : public BridgeCompressor {
 public:
  using BridgeCompressor::BridgeCompressor;
};

// `address` must be a numeric IP address; the bridge client's error otherwise.
::helpers::Result<std::shared_ptr<CNA11>> NewCNA11(
    std::string_view address, std::int64_t port,
    std::chrono::milliseconds timeout = autocool::devices::helpers::kBridgeTimeout);

}  // namespace compressors
