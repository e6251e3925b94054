#pragma once

// The worker of one channel: the channel's running state between its data
// records. It integrates the counts over windows aligned to multiples of the
// integration size, collects one IV point per bias step of a sweep, and emits
// both to queues of the CU link without ever waiting on them (a full queue
// drops the item with a Warn line and a drop counter).
//
// Concurrency: IntegrateData, ProcessIV and FullReset of one worker must not
// overlap. The CU link sees to it without a lock per record: all records of a
// rack in a sequence run on one task, and a reset runs between sequences,
// while no task runs records. The accumulators are atomics with a single
// writer and may be read from any task.
//
// Layout: the state every record touches (the ids, the running state, the
// open window and its counts) sits together in the first cache line; the
// IV sweep, the limiters and the settings record follow.

#include <cstdint>
#include <memory>
#include <utility>

#include "helpers/Buffers.hpp"
#include "helpers/Chan.hpp"
#include "helpers/IVData.hpp"
#include "helpers/IntegratedData.hpp"
#include "helpers/LogLimiter.hpp"
#include "helpers/Outbox.hpp"
#include "helpers/Ticker.hpp"
#include "shared/ChannelUnit.hpp"
#include "shared/Worker.hpp"
#include "shared/WorkerStates.hpp"
#include "types/UDPChannelUnitRcv.hpp"

namespace datastream {

// The open integration window: the sequence of the record that opened it.
struct IntegrationWindow {
  std::uint32_t Start = 0;
};

class alignas(64) WorkerData final : public shared::Worker {
 public:
  // A fresh worker of `config` (shared with the channel map, not owned) whose
  // correction rate limiter ticks once per second on `clock`. The same clock
  // paces the error lines: a board that keeps reporting the same error code
  // gets one line per second, the next carrying how many were held back.
  WorkerData(std::shared_ptr<shared::ChannelUnit> config,
             helpers::Ticker::Clock clock = helpers::Ticker::SteadyClock());
  WorkerData(const WorkerData&) = delete;
  WorkerData& operator=(const WorkerData&) = delete;

  void FullReset(std::uint32_t sequence) override;
  shared::ChannelUnit& GetConfig() override;
  helpers::IntegratedData GetDataIntergratedData(std::uint8_t status) override;
  helpers::IVData GetDataIntergratedIVData() override;
  std::pair<std::uint8_t, std::uint8_t> GetIDs() override;
  helpers::Ticker& GetRateLimiter() override;
  shared::WorkerStates& GetStates() override;
  void HandleErrors(std::uint8_t errorByte) override;
  void HandleFirmwareVersion(const types::UDPChannelUnitRcv& record) override;
  // A size of 0 is taken as 1 (the system section never allows 0). A window
  // closes without emitting anything when no record went into it (after a
  // reset); a window of records whose counts are 0 is emitted as 0. The
  // emitted item counts the records that went into the window (its
  // Sequences), which is the size only for a window that ran whole: the
  // first after a reset, one that a change of the size ended early or
  // stretched, and one with missing records hold another number.
  void IntegrateData(const types::UDPChannelUnitRcv& record, std::uint32_t size,
                     helpers::Outbox<helpers::IntegratedData>& out) override;
  // A record whose bias, monitor or sweep-range voltage is not finite takes
  // no part in the sweep (a final call still emits the step collected so
  // far), and a point whose values come out non-finite is not emitted.
  void ProcessIV(const types::UDPChannelUnitRcv& record, helpers::Chan<helpers::IVData>& out, bool running,
                 bool ended) override;

  const std::uint8_t McuId;
  const std::uint8_t CuId;
  const std::uint32_t Rank;  // u8(McuId − 1) × 12 + CuId
  shared::WorkerStates States;
  helpers::Buffers MainBuffer;
  IntegrationWindow Window;
  helpers::IVBuffers IVBuffer;

 private:
  // GetDataIntergratedIVData with the channel's effective bias resistance.
  helpers::IVData ivPoint(float resistance) const;
  void emitIV(helpers::Chan<helpers::IVData>& out);

  std::shared_ptr<shared::ChannelUnit> config_;
  helpers::Ticker rateLimiter_;
  helpers::LogLimiter errorLog_;
};

}  // namespace datastream
