#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "helpers/Error.hpp"
#include "helpers/WaitGroup.hpp"
#include "simulation/Connection.hpp"
#include "simulation/Microcontroller.hpp"

namespace simulation {

// One simulated microcontroller board: answers the MCU link's commands and
// sends its status record with the two temperature readings.
class MCUProxy {
 public:
  // `isOff` is shared with the channel-unit group of the same rack,
  // `syncState` with every board of the stack.
  MCUProxy(std::uint8_t mcuId, std::atomic<bool>& isOff, std::atomic<bool>& syncState, BoardAddress addr,
           std::chrono::milliseconds readRetryPause);
  ~MCUProxy();
  MCUProxy(const MCUProxy&) = delete;
  MCUProxy& operator=(const MCUProxy&) = delete;

  // Opens the board's socket and starts its receive task
  // "simulation.mcu.Listen". A socket that cannot be opened is returned; the
  // board then stays silent.
  helpers::Error Listen();
  // One status send: draws the readings, ends a sync that the channel units
  // have taken, waits `delay` (ends without sending when `stop` is requested
  // first), then sends the status record.
  void stream(std::chrono::steady_clock::duration delay, std::stop_token stop);
  // Ends the receive task and closes the socket. Idempotent.
  void Close();

  Microcontroller& Config() { return config_; }
  // The socket's local port once listening, else 0.
  std::uint16_t LocalPort() const;

 private:
  void receiveLoop();
  void apply(std::uint8_t command);

  Microcontroller config_;
  std::atomic<bool>& isOff_;
  std::atomic<bool>& syncState_;
  BoardAddress addr_;
  std::chrono::milliseconds readRetryPause_;
  std::unique_ptr<Connection> conn_;
  std::stop_source cancel_;
  helpers::WaitGroup wg_;
};

// A board that will talk to the MCU link at `addr` (by default its own port
// 5998 + 2 × McuId and the link at 5006, both on loopback).
std::unique_ptr<MCUProxy> NewMCUProxy(std::uint8_t mcuId, std::atomic<bool>& isOff, std::atomic<bool>& syncState,
                                      BoardAddress addr = {},
                                      std::chrono::milliseconds readRetryPause = std::chrono::seconds(1));

}  // namespace simulation
