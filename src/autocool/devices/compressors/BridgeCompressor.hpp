#pragma once

#include <cstdint>
#include <string_view>

#include "autocool/Compressor.hpp"
#include "autocool/devices/helpers/ApiClient.hpp"

namespace compressors {

// A compressor switched through the device bridge: one switch,
// "switch/compressor". The bridge compressor kinds differ only in name.
class BridgeCompressor : public autocool::Compressor {
 public:
  explicit BridgeCompressor(autocool::devices::helpers::ApiClient client);

  // Makes no request.
  ::helpers::Error Complete() override;
  // GET "switch/compressor"; off with any failure.
  autocool::Reading<bool> GetCompressorState() override;
  // POST "switch/compressor/turn_on" or ".../turn_off".
  ::helpers::Error SetCompressorState(bool on) override;

 protected:
  autocool::devices::helpers::ApiClient ApiClient;
  const autocool::devices::helpers::ActionWords& stateString;
};

}  // namespace compressors
