/*
 * Drives the compressor's PLC through an ADS client. Connect builds the client from the parsed
 * target and source AMS Net IDs, the controller and local ports and one timeout for both
 * connecting and requests; each operation then reads or writes one named symbol. Operations copy
 * the client pointer under mu_, so the client they use stays alive even when Connect or Close
 * replaces it meanwhile. Until a Connect succeeds, every operation returns the no-connection
 * error.
 */
#include "autocool/devices/compressors/AttoCube.hpp"

#include <utility>

#include "autocool/devices/helpers/DeviceAddress.hpp"

namespace compressors {

namespace ads = autocool::devices::helpers;

namespace {
// One error built once and handed out by reference; callers copy it into their results.
const ::helpers::Error& NoConnection() {
  static const ::helpers::Error err("no connection made, use .Connect() first");
  return err;
}
}  // namespace

AttoCube::AttoCube(std::string ip, std::string targetId, std::uint16_t tcpPort, std::chrono::milliseconds timeout)
    : IP(std::move(ip)), TargetID(std::move(targetId)), tcpPort_(tcpPort), timeout_(timeout) {}

AttoCube::~AttoCube() { Close(); }

::helpers::Error AttoCube::Connect() {
  // Both IDs are parsed before any socket opens, so a malformed ID fails without network traffic.
  auto target = ads::ParseAmsNetId(TargetID);
  if (!target) return target.Err();
  auto source = ads::ParseAmsNetId(SourceID);
  if (!source) return source.Err();
  ads::AdsOptions o;
  o.Address = IP;
  o.TcpPort = tcpPort_;
  o.Target = *target;
  o.TargetPort = kControllerPort;
  o.Source = *source;
  o.SourcePort = kLocalPort;
  o.ConnectTimeout = timeout_;
  o.RequestTimeout = timeout_;
  auto client = ads::AdsClient::Connect(o);
  if (!client) return client.Err();
  // The old client is closed only after mu_ is released, because its Close waits for its reader
  // thread; a repeated Connect thus drops the earlier connection.
  std::shared_ptr<ads::AdsClient> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(Connection, *client);
  }
  if (old) old->Close();
  return {};
}

void AttoCube::Close() {
  std::shared_ptr<ads::AdsClient> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(Connection, nullptr);
  }
  if (old) old->Close();
}

std::shared_ptr<ads::AdsClient> AttoCube::connection() {
  std::lock_guard lock(mu_);
  return Connection;
}

autocool::Reading<bool> AttoCube::GetCompressorState() {
  auto c = connection();
  if (!c) return {false, NoConnection()};
  auto v = c->ReadSymbol(kStatus);
  if (!v) return {false, v.Err()};
  // The symbol's value comes back as text, so only a value read as exactly "1" means on; "0",
  // other numbers or text mean off.
  return {*v == "1", {}};
}

::helpers::Error AttoCube::SetCompressorState(bool on) {
  auto c = connection();
  if (!c) return NoConnection();
  // Switching off is one write; switching on needs two, in this order.
  if (!on) return c->WriteSymbol(kOff, "1");
  if (::helpers::Error e = c->WriteSymbol(kPrepare, "1")) return e;
  return c->WriteSymbol(kOn, "1");
}

::helpers::Result<std::shared_ptr<AttoCube>> NewAttoCube(std::string_view address, std::string_view targetId,
                                                         std::uint16_t tcpPort, std::chrono::milliseconds timeout) {
  // The driver keeps the parser's canonical text of the address, not the text as given.
  auto addr = ads::ParseDeviceAddress(address);
  if (!addr) return addr.Err();
  return std::make_shared<AttoCube>(addr->Text, std::string(targetId), tcpPort, timeout);
}

}  // namespace compressors
