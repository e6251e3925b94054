/*
 * Builds and runs the simulated racks. The constructor creates, for each McuId in ascending map
 * order, an off flag shared by that rack's microcontroller and channel-unit group; every board
 * shares syncState_. Start opens the sockets and launches two ticker tasks, and Close stops the
 * tickers and waits for them before closing each board. lifeMu_ keeps Start and Close apart, and a
 * Start after Close does nothing.
 */
#include "simulation/SimulationStack.hpp"

#include <utility>

#include "helpers/Log.hpp"
#include "helpers/SafeGo.hpp"

namespace simulation {

namespace {}  // namespace

SimulationStack::SimulationStack(std::map<std::uint8_t, std::vector<std::uint8_t>> config, bool startSynced,
                                 SimulationOptions opts)
    : syncState_(startSynced), config_(std::move(config)), opts_(std::move(opts)) {
  for (const auto& [mcuId, cuIds] : config_) {
    // Each flag sits behind a unique_ptr so its address stays fixed while the vector grows,
    // because both boards keep references to it.
    offFlags_.push_back(std::make_unique<std::atomic<bool>>(false));
    std::atomic<bool>& off = *offFlags_.back();
    // With base 5998 and mcuId 2, the microcontroller binds localhost:6002 and the channel units
    // bind localhost:6003.
    mcuProxies_.push_back(NewMCUProxy(
        mcuId, off, syncState_,
        BoardAddress{LoopbackAddress(MCULocalPort(mcuId, opts_.LocalPortBase)), LoopbackAddress(opts_.McuLinkPort)},
        opts_.ReadRetryPause));
    cuProxies_.push_back(NewCUProxy(
        mcuId, cuIds, off,
        BoardAddress{LoopbackAddress(CULocalPort(mcuId, opts_.LocalPortBase)), LoopbackAddress(opts_.CuLinkPort)},
        opts_.ReadRetryPause));
  }
}

SimulationStack::~SimulationStack() { Close(); }

helpers::Error SimulationStack::Start() {
  std::lock_guard lk(lifeMu_);
  if (started_ || closed_) return {};
  started_ = true;
  for (const auto& m : mcuProxies_) {
    if (helpers::Error err = m->Listen()) {
      helpers::LogError("simulation: microcontroller stays silent",
                        {{"mcuId", static_cast<int>(m->Config().McuId)}, {"error", err.Text()}});
    }
  }
  for (const auto& c : cuProxies_) {
    if (helpers::Error err = c->Listen()) {
      helpers::LogError("simulation: channel units stay silent",
                        {{"mcuId", static_cast<int>(c->McuId())}, {"error", err.Text()}});
    }
  }
  // The tickers start here, so the first beat falls one period after Start.
  auto mcuTicker = std::make_shared<Ticker>(opts_.McuClock, kMcuPeriod);
  auto cuTicker = std::make_shared<Ticker>(opts_.CuClock, kCuPeriod);
  const std::stop_token stop = cancel_.get_token();
  // The tickers are captured by shared_ptr, so each lives as long as the task that waits on it.
  wg_.Go("simulation.mcuTicker", [this, mcuTicker, stop] { runMcuTicker(*mcuTicker, stop); });
  wg_.Go("simulation.cuTicker", [this, cuTicker, stop] { runCuTicker(*cuTicker, stop); });
  return {};
}

void SimulationStack::runMcuTicker(Ticker& ticker, std::stop_token stop) {
  while (ticker.Wait(stop)) {
    // The boards' sends run side by side, so each waits out its own delay at once.
    helpers::WaitGroup cycle;
    for (const auto& m : mcuProxies_) {
      MCUProxy* board = m.get();
      const auto delay = opts_.StatusDelay;
      cycle.Go("simulation.mcu.stream", [board, delay, stop] { board->stream(delay, stop); });
    }
    // The next beat waits until every send has finished; a cycle that outlasts the period makes
    // the ticker skip the beats it missed.
    cycle.Wait();
  }
}

void SimulationStack::runCuTicker(Ticker& ticker, std::stop_token stop) {
  while (ticker.Wait(stop)) {
    // exchange clears the flag and reports its old value in one step, so a sync set by startSynced
    // or a Sync command resets the counters on exactly one tick.
    if (syncState_.exchange(false)) {
      for (const auto& c : cuProxies_) c->ResetCounters();
    }
    // A send takes microseconds; the groups take their turns on this task
    // rather than a thread each per 10 ms tick. Each still fails alone.
    for (const auto& c : cuProxies_) {
      CUProxy* group = c.get();
      helpers::RunRecovered("simulation.cu.stream", [group] { group->stream(); });
    }
  }
}

void SimulationStack::Close() {
  {
    std::lock_guard lk(lifeMu_);
    if (closed_) return;
    closed_ = true;
  }
  // The stop request makes both tickers' Wait return false and cuts short any stream still waiting
  // out its delay.
  cancel_.request_stop();
  wg_.Wait();
  // The boards close only after the ticker tasks have ended, so no stream call is still running on
  // them.
  for (const auto& m : mcuProxies_) m->Close();
  for (const auto& c : cuProxies_) c->Close();
}

helpers::Result<std::shared_ptr<SimulationStack>> NewSimulationStack(
    std::map<std::uint8_t, std::vector<std::uint8_t>> config, bool startSynced, SimulationOptions opts) {
  return std::make_shared<SimulationStack>(std::move(config), startSynced, std::move(opts));
}

}  // namespace simulation
