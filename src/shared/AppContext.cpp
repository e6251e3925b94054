#include "shared/AppContext.hpp"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "hdf5util/Library.hpp"
#include "helpers/Log.hpp"
#include "helpers/SafeGo.hpp"
#include "helpers/Say.hpp"
#include "shared/ChannelUnit.hpp"
#include "shared/Settings.hpp"
#include "shared/TemperatureSettings.hpp"

namespace shared {

namespace {

using helpers::Say;

// Hands one stored temperature sample to the history of its sensor; sensor
// numbers other than 1 and 2 are ignored. Sensor 2's samples are replayed
// whether or not that sensor is enabled.
void ReplaySample(AppContext& ctx, std::uint8_t sensor, double unixSeconds, double volts, double kelvin) {
  if (!ctx.Settings || !ctx.Settings->Temperature) return;
  auto& temp = *ctx.Settings->Temperature;
  if (sensor == 1) {
    temp.Sensor1Data.AddRaw(unixSeconds, volts, kelvin);
  } else if (sensor == 2) {
    temp.Sensor2Data.AddRaw(unixSeconds, volts, kelvin);
  }
}

// McuId -> CuIds of every channel, for the simulated racks.
std::map<std::uint8_t, std::vector<std::uint8_t>> RackLayout(const Settings& settings) {
  std::map<std::uint8_t, std::vector<std::uint8_t>> racks;
  for (const auto& [rank, channel] : settings.Channels.All()) {
    const auto [mcuId, cuId] = channel->GetID();
    racks[mcuId].push_back(cuId);
  }
  return racks;
}

constexpr int kMinPort = 1;
constexpr int kMaxPort = 65535;

}  // namespace

CUProxyParts AppContext::CUParts() const {
  return {Settings, ChannelWorkers, TimeStamp, Recorder, WSClients.Counts, UDPProxies.MCU};
}

MCUProxyParts AppContext::MCUParts() const { return {Settings, TemperatureRecorder, WSClients.Updates}; }

helpers::Error AppContext::Start() {
  if (TemperatureRecorder) {
    const helpers::Error err = TemperatureRecorder->LoadHistory(
        [this](std::uint8_t sensor, double t, double v, double k) { ReplaySample(*this, sensor, t, v, k); });
    if (err) helpers::LogWarn("temperature recorder: failed to load history: " + err.Text());
    TemperatureRecorder->Start();
  }

  if (UDPProxies.MCU) {
    if (helpers::Error err = UDPProxies.MCU->Start(MCUParts())) return err;
  }
  if (UDPProxies.CU) {
    if (helpers::Error err = UDPProxies.CU->Start(CUParts())) return err;
  }

  // The simulated boards start only after both links listen.
  if (Config.Simulation && StartSimulation) {
    std::map<std::uint8_t, std::vector<std::uint8_t>> racks;
    if (Settings) racks = RackLayout(*Settings);
    if (helpers::Error err = StartSimulation(std::move(racks), Config.StartSynced)) return err;
  }

  ErrorChan = std::make_shared<helpers::Chan<helpers::Error>>(kErrorChanCapacity);

  if (HTTP.Serve) {
    auto serve = HTTP.Serve;
    auto errors = ErrorChan;
    const int port = Config.Port;
    helpers::SafeGo("web.listen", [serve, errors, port] {
      helpers::LogInfo("Starting HTTP server", {{"port", port}});
      // The port is taken as given: a value outside the TCP range is an
      // error, never wrapped around into some other port.
      if (port < kMinPort || port > kMaxPort) {
        errors->TrySend(helpers::Error("listen tcp :" + std::to_string(port) + ": invalid port"));
        return;
      }
      if (helpers::Error err = serve(port)) errors->TrySend(err);
    });
  }
  return {};
}

void AppContext::Close() {
  Say("Closing...");

  Say("Stop Recording if still running...");
  if (Recorder) Recorder->Stop();

  Say("Stop Temperature Recorder...");
  if (TemperatureRecorder) TemperatureRecorder->Stop();

  // All HDF5 work is over once both recorders have stopped; an IV export
  // still running in a request is kept out by the library lock.
  hdf5util::CloseLibrary();

  Say("Closing CU Proxy...");
  if (UDPProxies.CU) (void)UDPProxies.CU->Close();

  Say("Closing MCU Proxy...");
  if (UDPProxies.MCU) (void)UDPProxies.MCU->Close();

  Say("Closing WS Clients...");
  if (WSClients.Counts) WSClients.Counts->CloseAll();
  if (WSClients.Updates) WSClients.Updates->CloseAll();

  Say("Shutting down HTTP server...");
  if (HTTP.Shutdown) {
    if (helpers::Error err = HTTP.Shutdown(std::chrono::seconds(5))) {
      Say("HTTP server shutdown failed: " + err.Text());
    }
  }
}

}  // namespace shared
