#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "helpers/Clock.hpp"
#include "helpers/Error.hpp"
#include "helpers/WaitGroup.hpp"
#include "simulation/CUProxy.hpp"
#include "simulation/Connection.hpp"
#include "simulation/MCUProxy.hpp"
#include "simulation/Ticker.hpp"

namespace simulation {

// The beats of the simulated boards: status records and data records.
inline constexpr std::chrono::seconds kMcuPeriod{5};
inline constexpr std::chrono::milliseconds kCuPeriod{10};

// Where the simulated boards talk and how fast they do it. The defaults are
// those of a running system: the links at 5005 (CU) and 5006 (MCU), the
// boards at 5998 + 2n and 5999 + 2n, all on loopback; status every 5 s sent
// 1 s after its readings, data every 10 ms, 1 s pause after a failed read.
struct SimulationOptions {
  std::uint16_t CuLinkPort = kCuLinkPort;
  std::uint16_t McuLinkPort = kMcuLinkPort;
  // 0: every board takes a free port of its own.
  std::uint16_t LocalPortBase = kLocalPortBase;
  // The clocks of the two beats, kMcuPeriod (microcontrollers) and kCuPeriod
  // (channel units). Null: the process's clock.
  std::shared_ptr<helpers::Clock> McuClock;
  std::shared_ptr<helpers::Clock> CuClock;
  std::chrono::milliseconds StatusDelay{1000};
  std::chrono::milliseconds ReadRetryPause{1000};
};

// The simulated racks: one microcontroller and one channel-unit group per
// configured McuId, and the two tickers that make them send.
class SimulationStack {
 public:
  SimulationStack(std::map<std::uint8_t, std::vector<std::uint8_t>> config, bool startSynced, SimulationOptions opts);
  ~SimulationStack();
  SimulationStack(const SimulationStack&) = delete;
  SimulationStack& operator=(const SimulationStack&) = delete;

  // Opens every board's socket (a board whose socket cannot be opened is
  // logged and stays silent; the others go on) and starts the tasks
  // "simulation.mcuTicker" and "simulation.cuTicker". Returns no error; a
  // second call does nothing.
  helpers::Error Start();
  // Ends every task the stack started and waits for it, then closes the
  // sockets. Idempotent; the running system never calls it.
  void Close();

  // Entry i of both lists belongs to the same McuId, in ascending McuId order.
  const std::vector<std::unique_ptr<MCUProxy>>& McuProxies() const { return mcuProxies_; }
  const std::vector<std::unique_ptr<CUProxy>>& CuProxies() const { return cuProxies_; }
  std::atomic<bool>& SyncState() { return syncState_; }

 private:
  void runMcuTicker(Ticker& ticker, std::stop_token stop);
  void runCuTicker(Ticker& ticker, std::stop_token stop);

  // Declared before the boards, which hold references to them.
  std::atomic<bool> syncState_;
  std::map<std::uint8_t, std::vector<std::uint8_t>> config_;
  SimulationOptions opts_;
  // Each rack's off flag, shared by its two boards; never moves.
  std::vector<std::unique_ptr<std::atomic<bool>>> offFlags_;
  std::vector<std::unique_ptr<MCUProxy>> mcuProxies_;
  std::vector<std::unique_ptr<CUProxy>> cuProxies_;
  std::stop_source cancel_;
  helpers::WaitGroup wg_;
  std::mutex lifeMu_;  // Start against Close
  bool started_ = false;
  bool closed_ = false;
};

// Builds the boards of every rack in `config` (McuId -> its CuIds); no socket
// is opened before Start. With `startSynced` the first channel-unit tick sets
// every sequence counter to 0, so all channels start in step.
helpers::Result<std::shared_ptr<SimulationStack>> NewSimulationStack(
    std::map<std::uint8_t, std::vector<std::uint8_t>> config, bool startSynced, SimulationOptions opts = {});

}  // namespace simulation
