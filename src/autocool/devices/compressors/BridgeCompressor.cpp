/*
 * Maps the compressor operations onto the bridge's one switch: reads go through the shared switch
 * helper, and writes post the action word picked by the on flag.
 */
#include "autocool/devices/compressors/BridgeCompressor.hpp"

#include <utility>

namespace compressors {

namespace bridge = autocool::devices::helpers;

namespace {
constexpr std::string_view kSwitch = "switch/compressor";
}

BridgeCompressor::BridgeCompressor(bridge::ApiClient client)
    : ApiClient(std::move(client)), stateString(bridge::StateString()) {}

::helpers::Error BridgeCompressor::Complete() { return {}; }

autocool::Reading<bool> BridgeCompressor::GetCompressorState() { return bridge::GetSwitch(ApiClient, kSwitch); }

::helpers::Error BridgeCompressor::SetCompressorState(bool on) { return ApiClient.Post(kSwitch, stateString[on]); }

}  // namespace compressors
