#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

#include "helpers/Error.hpp"
#include "helpers/WaitGroup.hpp"
#include "simulation/ChannelUnit.hpp"
#include "simulation/Connection.hpp"

namespace simulation {

// The simulated channel units behind one microcontroller: they take the
// settings records the CU link sends, and on every channel-unit tick send one
// data record per channel, grouped into datagrams by sequence number.
class CUProxy {
 public:
  // One channel per CuId, in list order (a repeated CuId counts once).
  // `isOff` is shared with the microcontroller of the same rack; while it is
  // set the group sends nothing.
  CUProxy(std::uint8_t mcuId, const std::vector<std::uint8_t>& cuIds, std::atomic<bool>& isOff, BoardAddress addr,
          std::chrono::milliseconds readRetryPause);
  ~CUProxy();
  CUProxy(const CUProxy&) = delete;
  CUProxy& operator=(const CUProxy&) = delete;

  // Opens the group's socket and starts its receive task
  // "simulation.cu.Listen". A socket that cannot be opened is returned; the
  // group then stays silent.
  helpers::Error Listen();
  // One data send (the channel-unit tick): each channel's per-tick update,
  // its counter advanced, its record sent. Allocates nothing.
  void stream();
  // Sets every channel's sequence counter to 0 (a rack sync). Called by the
  // ticker while no send of the group runs.
  void ResetCounters();
  // Ends the receive task and closes the socket. Idempotent.
  void Close();

  std::uint8_t McuId() const { return mcuId_; }
  // The channel with this CuId, or nullptr.
  ChannelUnit* Channel(std::uint8_t cuId) const;
  const std::vector<std::unique_ptr<ChannelUnit>>& Channels() const { return channels_; }
  // The socket's local port once listening, else 0.
  std::uint16_t LocalPort() const;

 private:
  void receiveLoop();
  void send(std::size_t len);

  std::uint8_t mcuId_;
  std::vector<std::unique_ptr<ChannelUnit>> channels_;
  std::array<ChannelUnit*, 256> byCuId_{};
  std::atomic<bool>& isOff_;
  BoardAddress addr_;
  std::chrono::milliseconds readRetryPause_;
  std::unique_ptr<Connection> conn_;
  std::stop_source cancel_;
  helpers::WaitGroup wg_;
  // One datagram being assembled: at most 12 records of one sequence.
  std::array<std::uint8_t, types::UDPChannelUnitRcv::MaxDatagram> out_{};
};

// A group that will talk to the CU link at `addr` (by default its own port
// 5999 + 2 × McuId and the link at 5005, both on loopback).
std::unique_ptr<CUProxy> NewCUProxy(std::uint8_t mcuId, const std::vector<std::uint8_t>& cuIds,
                                    std::atomic<bool>& isOff, BoardAddress addr = {},
                                    std::chrono::milliseconds readRetryPause = std::chrono::seconds(1));

}  // namespace simulation
