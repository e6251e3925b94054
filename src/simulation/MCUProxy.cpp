#include "simulation/MCUProxy.hpp"

#include <array>

#include "helpers/Log.hpp"
#include "helpers/Sleep.hpp"
#include "simulation/Ticker.hpp"
#include "types/McuCommand.hpp"

namespace simulation {

MCUProxy::MCUProxy(std::uint8_t mcuId, std::atomic<bool>& isOff, std::atomic<bool>& syncState, BoardAddress addr,
                   std::chrono::milliseconds readRetryPause)
    : config_(mcuId), isOff_(isOff), syncState_(syncState), addr_(std::move(addr)), readRetryPause_(readRetryPause) {}

MCUProxy::~MCUProxy() { Close(); }

std::uint16_t MCUProxy::LocalPort() const { return conn_ ? conn_->LocalPort() : 0; }

helpers::Error MCUProxy::Listen() {
  if (conn_) return {};
  auto conn = NewConnection(addr_.Local, addr_.Remote);
  if (!conn) return conn.Err();
  conn_ = std::move(*conn);
  wg_.Go("simulation.mcu.Listen", [this] { receiveLoop(); });
  return {};
}

void MCUProxy::receiveLoop() {
  const std::stop_token stop = cancel_.get_token();
  std::array<std::uint8_t, 2> buf{};
  while (!stop.stop_requested()) {
    auto got = conn_->Read(buf.data(), buf.size());
    if (!got) {
      if (stop.stop_requested()) return;
      if (!helpers::SleepFor(readRetryPause_, stop)) return;
      helpers::LogWarn("Error reading from UDP:" + got.Err().Text());
      continue;
    }
    // A datagram too short to carry a command byte would otherwise repeat
    // the previous command from the buffer.
    if (*got < 2) continue;
    // Byte 0 names the microcontroller; the board takes every command sent to it.
    apply(buf[1]);
  }
}

void MCUProxy::apply(std::uint8_t command) {
  switch (command) {
    case types::mcucmd::Normal:
      helpers::LogInfo("ON...");
      // The flags change before the status, so whoever sees the new status
      // also sees the flag it stands for.
      isOff_.store(false);
      config_.setStatus(types::mcucmd::Normal);
      return;
    case types::mcucmd::Sync:
      if (isOff_.load()) return;
      syncState_.store(true);
      config_.setStatus(types::mcucmd::Sync);
      helpers::LogInfo("Sync...");
      return;
    case types::mcucmd::Reset:
      if (isOff_.load()) return;
      helpers::LogInfo("Reset...");
      return;
    case types::mcucmd::Off:
      helpers::LogInfo("OFF...");
      isOff_.store(true);
      config_.setStatus(types::mcucmd::Off);
      return;
    default:
      return;
  }
}

void MCUProxy::stream(std::chrono::steady_clock::duration delay, std::stop_token stop) {
  if (!conn_) return;
  config_.genTemps();
  // Status 1 lasts until the channel units have taken the sync.
  if (!syncState_.load()) config_.swapStatus(types::mcucmd::Sync, types::mcucmd::Normal);
  if (!helpers::SleepFor(delay, stop)) return;
  const auto msg = config_.generateMessage();
  // A link that is not listening loses the record; the next tick sends again.
  (void)conn_->Send(msg.data(), msg.size());
}

void MCUProxy::Close() {
  cancel_.request_stop();
  if (conn_) conn_->Shutdown();
  wg_.Wait();
  if (conn_) conn_->Close();
}

std::unique_ptr<MCUProxy> NewMCUProxy(std::uint8_t mcuId, std::atomic<bool>& isOff, std::atomic<bool>& syncState,
                                      BoardAddress addr, std::chrono::milliseconds readRetryPause) {
  if (addr.Local.empty()) addr.Local = LoopbackAddress(MCULocalPort(mcuId));
  if (addr.Remote.empty()) addr.Remote = LoopbackAddress(kMcuLinkPort);
  return std::make_unique<MCUProxy>(mcuId, isOff, syncState, std::move(addr), readRetryPause);
}

}  // namespace simulation
