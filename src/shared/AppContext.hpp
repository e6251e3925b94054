#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "helpers/Chan.hpp"
#include "helpers/Error.hpp"
#include "shared/AutoCooler.hpp"
#include "shared/ChannelStore.hpp"
#include "shared/DataRecorder.hpp"
#include "shared/FrameSink.hpp"
#include "shared/MCUProxy.hpp"
#include "shared/Proxy.hpp"
#include "shared/TemperatureWriter.hpp"
#include "shared/Upgrader.hpp"

namespace helpers {
class CommandRunner;
struct Paths;
class RotatingWriter;
}  // namespace helpers
namespace types {
class TimeStamp;
}

namespace shared {

class Settings;

// Values of the command line.
struct Config {
  int Port = 8080;  // TCP port of the HTTP listener
  bool Simulation = false;
  bool StartSynced = false;
  bool Devmode = false;
};

// The two WebSocket client sets: "/counts" and "/updates".
struct WSClients {
  std::shared_ptr<FrameSink> Counts;
  std::shared_ptr<FrameSink> Updates;
};

// The two UDP links.
struct UDPProxies {
  std::shared_ptr<MCUProxy> MCU;
  std::shared_ptr<Proxy> CU;
};

// Holds every component of the running system. The composition root fills
// it before anything runs; afterwards only Start writes (ErrorChan) and
// everybody else reads. Created once per process image and never copied;
// components keep the reference they are given. A component that is not part
// of the build is empty and every step that needs it is skipped.
class AppContext {
 public:
  AppContext() = default;
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  shared::Config Config;
  std::shared_ptr<shared::Settings> Settings;
  std::shared_ptr<helpers::RotatingWriter> Logger;
  std::shared_ptr<helpers::Paths> Paths;
  shared::WSClients WSClients;
  shared::UDPProxies UDPProxies;
  std::shared_ptr<shared::Upgrader> Upgrader;
  std::shared_ptr<AutoCooler> AutoCool;
  std::shared_ptr<ChannelStore> ChannelWorkers;
  std::shared_ptr<types::TimeStamp> TimeStamp;
  std::shared_ptr<helpers::Chan<helpers::Error>> ErrorChan;
  std::shared_ptr<DataRecorder> Recorder;
  std::shared_ptr<TemperatureWriter> TemperatureRecorder;
  // Runs the operating system's tools (network settings); nullptr: the
  // process-wide production runner. Must outlive the context.
  helpers::CommandRunner* Runner = nullptr;

  // The HTTP listener, plugged in by the composition root. Serve listens on
  // every local IPv4 address at the given port and serves until Shutdown; it
  // returns the failure that ended it (none after a graceful shutdown).
  // Shutdown stops the server gracefully within the time-out.
  struct HTTPListener {
    std::function<helpers::Error(int port)> Serve;
    std::function<helpers::Error(std::chrono::seconds timeout)> Shutdown;
  };
  HTTPListener HTTP;

  // Builds the simulated boards for a rack layout (McuId -> its CuIds) and
  // starts them; plugged in by the composition root, which keeps them
  // running, so that this layer does not depend on the simulation. Empty: no
  // simulated boards.
  using SimulationStarter =
      std::function<helpers::Error(std::map<std::uint8_t, std::vector<std::uint8_t>> racks, bool startSynced)>;
  SimulationStarter StartSimulation;

  // What each link is given by Start.
  CUProxyParts CUParts() const;
  MCUProxyParts MCUParts() const;

  // Brings the system up in a fixed order. A failure of a UDP link aborts
  // and is returned as it came; what was started before stays running until
  // Close. A failure to listen arrives later on ErrorChan.
  helpers::Error Start();
  // Takes the system down in a fixed order, printing each step on standard
  // output. Reports nothing; harmless after a Start that failed half-way.
  void Close();
};

// Capacity of AppContext::ErrorChan.
inline constexpr std::size_t kErrorChanCapacity = 5;

}  // namespace shared
