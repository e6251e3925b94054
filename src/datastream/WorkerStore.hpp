#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>

#include "helpers/Error.hpp"
#include "helpers/Ticker.hpp"
#include "shared/ChannelStore.hpp"
#include "shared/ChannelUnit.hpp"

namespace datastream {

// The channel workers keyed by [McuId, CuId]. Built once from the channel
// map; the map of workers is guarded by a reader/writer lock.
class WorkerStore final : public shared::ChannelStore {
 public:
  WorkerStore() = default;
  WorkerStore(const WorkerStore&) = delete;
  WorkerStore& operator=(const WorkerStore&) = delete;

  void All(const std::function<bool(const shared::WorkerKey&, shared::Worker&)>& visit) override;
  std::shared_ptr<shared::Worker> GetWorker(const shared::WorkerKey& key) override;
  std::size_t Length() override;
  void ResetAll(std::uint32_t sequence) override;

  // Stores `worker` under `key`; a worker already there is replaced.
  void AddWorker(const shared::WorkerKey& key, std::shared_ptr<shared::Worker> worker);

 private:
  static std::uint16_t index(const shared::WorkerKey& key) {
    return static_cast<std::uint16_t>((key[0] << 8) | key[1]);
  }

  std::shared_mutex mu_;
  std::map<std::uint16_t, std::shared_ptr<shared::Worker>> data_;  // McuId in the high byte
};

// Builds one worker per channel of `channels`, in rank order, each with a
// fresh state and a 1 s correction rate limiter running on `clock`. Logs
// "datastream.store: adding worker <McuId> <CuId>" for each.
helpers::Result<std::shared_ptr<WorkerStore>> NewWorkerStore(
    const shared::Channels& channels, helpers::Ticker::Clock clock = helpers::Ticker::SteadyClock());

}  // namespace datastream
