#pragma once

// What each rack's microcontroller last reported. The set of racks follows
// from the channels: a rack exists when at least one channel names it.

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <utility>

#include "dto/MicroControllerUnit.hpp"
#include "helpers/Error.hpp"

namespace shared {

class Channels;

// One rack's record. Its status codes are those of types::mcucmd.
class MicroControllerUnit {
 public:
  explicit MicroControllerUnit(std::uint8_t mcuId) : mcuId_(mcuId) {}
  MicroControllerUnit(const MicroControllerUnit&) = delete;
  MicroControllerUnit& operator=(const MicroControllerUnit&) = delete;

  std::uint8_t GetID() const { return mcuId_; }  // fixed at creation
  void SetStatus(std::uint8_t status);
  std::uint8_t GetStatus() const;
  void SetFirmware(std::uint8_t major, std::uint8_t minor);
  std::pair<std::uint8_t, std::uint8_t> GetFirmware() const;
  void SetPLLLocked(bool locked);
  bool IsPLLLocked() const;
  // All six fields; "error" is always 0 (nothing sets it).
  dto::MicroControllerUnit GetRequest() const;

 private:
  mutable std::shared_mutex mu_;
  const std::uint8_t mcuId_;
  std::uint8_t status_ = 0;
  std::uint8_t error_ = 0;
  bool pllLock_ = false;
  std::uint8_t major_ = 0;
  std::uint8_t minor_ = 0;
};

// Racks by McuId. Built while the settings document loads and not changed
// afterwards; its lock only keeps the map itself consistent.
class MicroControllerUnits {
 public:
  using Map = std::map<std::uint8_t, std::shared_ptr<MicroControllerUnit>>;

  // Adds a record for every non-zero McuId that a channel names and the map
  // lacks. Reports nothing.
  void FromChannels(const Channels& channels);
  // Adds one fresh record. Id 0 fails with "mcu id has to be between 1 and
  // 256"; an id already present with "mcu already exists".
  helpers::Error AddMCU(std::uint8_t id);
  dto::MicroControllerUnitMap GetRequest() const;

  // The record of rack `id`; nullptr when there is none.
  std::shared_ptr<MicroControllerUnit> Get(std::uint8_t id) const;
  // A copy of the map (the records themselves are shared).
  Map All() const;
  std::size_t Size() const;
  void Clear();

 private:
  mutable std::shared_mutex mu_;
  Map m_;
};

}  // namespace shared
