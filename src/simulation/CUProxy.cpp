/*
 * Simulates the channel units behind one microcontroller over UDP. The constructor builds one
 * ChannelUnit per distinct CuId and indexes it in a 256-entry table. Listen opens the connection
 * and starts receiveLoop, which routes each settings datagram to the channel named by its second
 * byte. stream, driven by the ticker, advances every channel, packs its record into out_ and
 * flushes a datagram whenever the sequence changes or the buffer is full. Close stops the task
 * before it closes the socket.
 */
#include "simulation/CUProxy.hpp"

#include <cstdio>

#include "helpers/Log.hpp"
#include "helpers/Say.hpp"
#include "helpers/Sleep.hpp"
#include "simulation/Random.hpp"
#include "simulation/Ticker.hpp"
#include "types/ChannelUnitUpdate.hpp"

namespace simulation {

CUProxy::CUProxy(std::uint8_t mcuId, const std::vector<std::uint8_t>& cuIds, std::atomic<bool>& isOff,
                 BoardAddress addr, std::chrono::milliseconds readRetryPause)
    : mcuId_(mcuId), isOff_(isOff), addr_(std::move(addr)), readRetryPause_(readRetryPause) {
  // All channels draw from one generator in list order, and each takes its parameters and its own
  // noise seed from it.
  Random rng;
  for (const std::uint8_t cu : cuIds) {
    // The first occurrence of a CuId wins, and later repeats neither add a channel nor redirect
    // the index.
    if (byCuId_[cu] != nullptr) continue;
    channels_.push_back(std::make_unique<ChannelUnit>(mcuId, cu, rng));
    byCuId_[cu] = channels_.back().get();
  }
}

CUProxy::~CUProxy() { Close(); }

ChannelUnit* CUProxy::Channel(std::uint8_t cuId) const { return byCuId_[cuId]; }

std::uint16_t CUProxy::LocalPort() const { return conn_ ? conn_->LocalPort() : 0; }

helpers::Error CUProxy::Listen() {
  // A second call while connected does nothing and starts no second task.
  if (conn_) return {};
  auto conn = NewConnection(addr_.Local, addr_.Remote);
  if (!conn) return conn.Err();
  conn_ = std::move(*conn);
  wg_.Go("simulation.cu.Listen", [this] { receiveLoop(); });
  return {};
}

void CUProxy::receiveLoop() {
  const std::stop_token stop = cancel_.get_token();
  std::array<std::uint8_t, types::ChannelUnitUpdate::Size> buf{};
  while (!stop.stop_requested()) {
    auto got = conn_->Read(buf.data(), buf.size());
    if (!got) {
      // A read that fails because Close shut the socket down ends the loop without logging.
      if (stop.stop_requested()) return;
      // A pause cut short by the stop ends the loop; otherwise the warning is logged after the
      // pause.
      if (!helpers::SleepFor(readRetryPause_, stop)) return;
      helpers::LogWarn("Error reading from UDP:" + got.Err().Text());
      continue;
    }
    const std::size_t len = *got;
    // Without its CuId byte a datagram cannot name a channel; it is of the
    // wrong size either way.
    if (len < 2) {
      helpers::Say("Received wrong message size");
      continue;
    }
    // A record for a channel this rack does not have is dropped.
    ChannelUnit* ch = byCuId_[buf[1]];
    if (ch == nullptr) continue;
    // The span covers only the bytes received, so updateFromBuffer can reject a record of the
    // wrong length.
    ch->updateFromBuffer(std::span<const std::uint8_t>(buf.data(), len));
  }
}

void CUProxy::send(std::size_t len) {
  // A link that is not listening loses the datagram; the next tick sends again.
  if (len > 0) (void)conn_->Send(out_.data(), len);
}

void CUProxy::stream() {
  if (isOff_.load() || !conn_) return;
  constexpr std::size_t rec = types::UDPChannelUnitRcv::Size;
  constexpr std::size_t maxRecords = types::UDPChannelUnitRcv::MaxDatagram / rec;
  std::size_t n = 0;
  std::uint32_t prev = 0;
  for (const auto& ch : channels_) {
    ch->SimulateData();
    // fetch_add returns the old value, and the record carries the incremented one, so a counter at
    // 41 sends 42.
    const std::uint32_t seq = ch->Counter().fetch_add(1) + 1;
    // A datagram holds records of one sequence only. For example, sequences 5, 5, 7 go out as two
    // datagrams, of two records and one; a run of equal sequences also splits once the buffer
    // holds maxRecords.
    if (n > 0 && (seq != prev || n == maxRecords)) {
      send(n * rec);
      n = 0;
    }
    // Records are encoded straight into out_, so no buffer is allocated per tick.
    ch->packData(seq).Encode(out_.data() + n * rec);
    ++n;
    prev = seq;
  }
  // This flushes the last group; send ignores a length of 0, which happens when there are no
  // channels.
  send(n * rec);
}

void CUProxy::ResetCounters() {
  // The next stream then sends sequence 1 on every channel.
  for (const auto& ch : channels_) ch->Counter().store(0);
}

void CUProxy::Close() {
  // The stop is requested before Shutdown so that the reader, woken by its failing read, sees it
  // and exits. The socket is closed only after Wait, so the task never reads a closed connection.
  cancel_.request_stop();
  if (conn_) conn_->Shutdown();
  wg_.Wait();
  if (conn_) conn_->Close();
}

std::unique_ptr<CUProxy> NewCUProxy(std::uint8_t mcuId, const std::vector<std::uint8_t>& cuIds,
                                    std::atomic<bool>& isOff, BoardAddress addr,
                                    std::chrono::milliseconds readRetryPause) {
  // Empty addresses get loopback defaults, and the local port is derived from the McuId so each
  // group gets its own.
  if (addr.Local.empty()) addr.Local = LoopbackAddress(CULocalPort(mcuId));
  if (addr.Remote.empty()) addr.Remote = LoopbackAddress(kCuLinkPort);
  return std::make_unique<CUProxy>(mcuId, cuIds, isOff, std::move(addr), readRetryPause);
}

}  // namespace simulation
