#pragma once

#include <cstdint>
#include <utility>

#include "helpers/Chan.hpp"
#include "helpers/Outbox.hpp"

namespace types {
struct UDPChannelUnitRcv;
}
namespace helpers {
struct IntegratedData;
struct IVData;
class Ticker;
}  // namespace helpers

namespace shared {

class ChannelUnit;
struct WorkerStates;

// The running state of one channel between its data records. All records are
// the channel-unit data records of the CU link.
class Worker {
 public:
  virtual ~Worker() = default;

  // Restarts the integration window at `sequence` and clears the count and IV
  // accumulators and the IV-running state.
  virtual void FullReset(std::uint32_t sequence) = 0;
  // The live settings record of the channel.
  virtual ChannelUnit& GetConfig() = 0;
  // The channel's integrated counts so far, with its rank, `status` and the
  // number of sequences they hold.
  virtual helpers::IntegratedData GetDataIntergratedData(std::uint8_t status) = 0;
  // The IV point of the current bias step.
  virtual helpers::IVData GetDataIntergratedIVData() = 0;
  // The channel's board address (McuId, CuId).
  virtual std::pair<std::uint8_t, std::uint8_t> GetIDs() = 0;
  // The 1 s ticker that limits setting corrections and their warnings to one
  // per second for this channel.
  virtual helpers::Ticker& GetRateLimiter() = 0;
  // IV-running flag, last sequence, IV sweep counter.
  virtual WorkerStates& GetStates() = 0;
  // Logs a non-zero error byte of the channel's record.
  virtual void HandleErrors(std::uint8_t errorByte) = 0;
  // Stores the record's firmware version in the channel when it differs.
  virtual void HandleFirmwareVersion(const types::UDPChannelUnitRcv& record) = 0;
  // Adds the record's counts; when the integration window of `size` sequences
  // closes, offers the channel's integrated counts to `out` without waiting.
  virtual void IntegrateData(const types::UDPChannelUnitRcv& record, std::uint32_t size,
                             helpers::Outbox<helpers::IntegratedData>& out) = 0;
  // Collects IV points; offers one point per finished bias step to `out`
  // without waiting.
  virtual void ProcessIV(const types::UDPChannelUnitRcv& record, helpers::Chan<helpers::IVData>& out, bool running,
                         bool ended) = 0;
};

}  // namespace shared
