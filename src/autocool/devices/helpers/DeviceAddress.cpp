/*
 * Parses device addresses with Boost.Asio and re-writes them from the parsed value, so
 * "0:0:0:0:0:0:0:1" becomes "::1" and V6 is set.
 */
#include "autocool/devices/helpers/DeviceAddress.hpp"

#include <boost/asio/ip/address.hpp>

namespace autocool::devices::helpers {

::helpers::Result<DeviceAddress> ParseDeviceAddress(std::string_view text) {
  boost::system::error_code ec;
  const boost::asio::ip::address addr = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return ::helpers::Error("invalid IP address: \"" + std::string(text) + "\"");
  DeviceAddress out;
  out.V6 = addr.is_v6();
  out.Text = addr.to_string();
  return out;
}

}  // namespace autocool::devices::helpers
