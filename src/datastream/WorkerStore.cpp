/*
 * Keeps the channel workers in an ordered map keyed by a 16-bit packing of [McuId, CuId]. The map
 * is read under a shared lock and written under an exclusive one. NewWorkerStore fills it once,
 * one worker per non-null channel; lookups, visits and resets afterwards only read the map.
 */
#include "datastream/WorkerStore.hpp"

#include <mutex>
#include <string>
#include <utility>

#include "datastream/Worker.hpp"
#include "helpers/ChannelSub.hpp"
#include "helpers/Log.hpp"

namespace datastream {

void WorkerStore::All(const std::function<bool(const shared::WorkerKey&, shared::Worker&)>& visit) {
  std::shared_lock lock(mu_);
  // Map order visits by McuId first, then CuId; key 0x0205 comes back as [2, 5]. The visitor runs
  // with the shared lock held and stops the walk by returning false.
  for (const auto& [k, w] : data_) {
    const shared::WorkerKey key{static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(k & 0xFF)};
    if (!visit(key, *w)) return;
  }
}

std::shared_ptr<shared::Worker> WorkerStore::GetWorker(const shared::WorkerKey& key) {
  std::shared_lock lock(mu_);
  const auto it = data_.find(index(key));
  return it == data_.end() ? nullptr : it->second;
}

std::size_t WorkerStore::Length() {
  std::shared_lock lock(mu_);
  return data_.size();
}

void WorkerStore::ResetAll(std::uint32_t sequence) {
  std::shared_lock lock(mu_);
  // A shared lock suffices because the resets change the workers, not the map.
  for (const auto& [k, w] : data_) w->FullReset(sequence);
}

void WorkerStore::AddWorker(const shared::WorkerKey& key, std::shared_ptr<shared::Worker> worker) {
  if (!worker) return;
  std::unique_lock lock(mu_);
  data_[index(key)] = std::move(worker);
}

helpers::Result<std::shared_ptr<WorkerStore>> NewWorkerStore(const shared::Channels& channels,
                                                             helpers::Ticker::Clock clock) {
  helpers::LogInfo("datastream.store: creating the store of channel workers");
  auto store = std::make_shared<WorkerStore>();
  for (const auto& [rank, channel] : channels.All()) {
    if (!channel) continue;
    const auto [mcuId, cuId] = channel->GetID();
    const helpers::ChannelSub sub{mcuId, cuId};
    helpers::LogInfo("datastream.store: adding worker " + std::to_string(mcuId) + " " + std::to_string(cuId));
    store->AddWorker(sub.ToBytes(), std::make_shared<WorkerData>(channel, clock));
  }
  return store;
}

}  // namespace datastream
