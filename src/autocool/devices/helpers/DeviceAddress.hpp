#pragma once

// Device addresses come from the settings as text. Only numeric IP addresses
// are accepted (no host names: nothing is looked up), and they are used in
// their canonical form, re-written from the parsed value.

#include <string>
#include <string_view>

#include "helpers/Error.hpp"

namespace autocool::devices::helpers {

struct DeviceAddress {
  std::string Text;  // canonical text: dotted quad, or the compressed IPv6 form
  bool V6 = false;
};

// Fails with "invalid IP address: \"<text>\"" for anything but a numeric
// IPv4 or IPv6 address (an empty text included).
::helpers::Result<DeviceAddress> ParseDeviceAddress(std::string_view text);

}  // namespace autocool::devices::helpers
