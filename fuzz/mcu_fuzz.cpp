// The MCU datagram decoder and the per-record steps after it: status, PLL
// lock and rack 1's temperatures, with the notification they feed. The input
// is a byte of sensor-2 switch, then datagrams, each a length byte and that
// many bytes, as the MCU link receives them (12 to 16 bytes accepted).
// Oracles: a decoded record encodes and decodes to the same 16 bytes; every
// queued temperature report writes as JSON (no non-finite number reaches the
// "updateMCUs" notification); status and PLL changes name a rack of the model.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzSupport.hpp"
#include "datastream/MCUProxy.hpp"
#include "dto/TemperatureStream.hpp"
#include "helpers/Chan.hpp"
#include "helpers/Json.hpp"
#include "shared/ChannelUnit.hpp"
#include "shared/MicroControllerUnit.hpp"
#include "shared/TemperatureSettings.hpp"
#include "types/UDPMicrocontrollerRcv.hpp"

using fuzzsupport::Require;
using types::UDPMicrocontrollerRcv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Quiet();
  if (size < 1) return 0;
  shared::MicroControllerUnits mcus;
  shared::Channels channels;
  for (std::uint8_t id : {1, 2}) {
    Require(!mcus.AddMCU(id), "adding an MCU to an empty model");
    for (std::uint8_t cu = 1; cu <= 3; ++cu) Require(!channels.AddChannel(id, cu), "adding a channel");
  }
  auto temps = shared::NewTempSettings();
  Require(temps.Ok(), "default temperature settings");
  (*temps)->EnableSecondSensor((data[0] & 1) != 0);

  helpers::Chan<datastream::STATUSDATA> status(4);
  helpers::Chan<datastream::PLLDATA> pll(4);
  helpers::Chan<dto::TemperatureStreamParams> reports(4);
  double t = 1.7e9;

  std::size_t at = 1;
  while (at < size) {
    const std::size_t len = data[at++] % 21;
    if (at + len > size) break;
    std::uint8_t buf[UDPMicrocontrollerRcv::Size] = {};
    std::memcpy(buf, data + at, len < sizeof buf ? len : sizeof buf);
    at += len;
    if (len < UDPMicrocontrollerRcv::MinSize) continue;  // dropped by the link
    const std::size_t kept = len < UDPMicrocontrollerRcv::Size ? len : UDPMicrocontrollerRcv::Size;

    const UDPMicrocontrollerRcv r = UDPMicrocontrollerRcv::Decode(buf, kept);
    std::uint8_t once[UDPMicrocontrollerRcv::Size];
    r.Encode(once);
    std::uint8_t twice[UDPMicrocontrollerRcv::Size];
    UDPMicrocontrollerRcv::Decode(once, sizeof once).Encode(twice);
    Require(std::memcmp(once, twice, sizeof once) == 0, "MCU record does not round-trip");

    if (auto m = mcus.Get(r.McuId)) m->SetFirmware(r.Major, r.Minor);
    datastream::HandleStatusMcu(r, mcus, channels, status);
    datastream::HandlePLLMCU(r, mcus, pll);
    if (r.McuId == 1) datastream::HandleTemperature(r, **temps, nullptr, reports, t);
    t += 0.1;

    while (auto s = status.TryRecv()) Require(mcus.Get(s->ID) != nullptr, "status change of an unknown rack");
    while (auto p = pll.TryRecv()) Require(mcus.Get(p->ID) != nullptr, "PLL change of an unknown rack");
    while (auto rep = reports.TryRecv()) {
      auto text = helpers::json::Encode(*rep);
      Require(text.Ok(), "temperature report not writable: " + (text.Ok() ? std::string() : text.Err().Text()));
    }
  }
  return 0;
}
