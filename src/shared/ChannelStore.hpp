#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "shared/Worker.hpp"

namespace shared {

// Key of a channel's worker: the two bytes [McuId, CuId], which are also the
// first two bytes of a channel-unit data record.
using WorkerKey = std::array<std::uint8_t, 2>;

// The registry of per-channel workers.
class ChannelStore {
 public:
  virtual ~ChannelStore() = default;

  // Visits every worker once, in no defined order, holding the registry's
  // read lock for the whole walk; returning false from `visit` stops it.
  virtual void All(const std::function<bool(const WorkerKey&, Worker&)>& visit) = 0;
  // The worker of that channel; nullptr when there is none.
  virtual std::shared_ptr<Worker> GetWorker(const WorkerKey& key) = 0;
  // Number of workers.
  virtual std::size_t Length() = 0;
  // FullReset of every worker with `sequence`.
  virtual void ResetAll(std::uint32_t sequence) = 0;
};

}  // namespace shared
