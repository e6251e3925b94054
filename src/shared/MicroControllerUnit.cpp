/*
 * Keeps per-rack microcontroller records behind reader-writer locks. Each MicroControllerUnit
 * guards its own fields, while MicroControllerUnits guards only the id-to-record map. FromChannels
 * and AddMCU fill the map. Readers take one record through Get or a copied map through All, then
 * read the records under their own locks, so the map lock is never held while a record is read.
 */
#include "shared/MicroControllerUnit.hpp"

#include <mutex>

#include "shared/ChannelUnit.hpp"

namespace shared {

void MicroControllerUnit::SetStatus(std::uint8_t status) {
  std::unique_lock lock(mu_);
  status_ = status;
}

std::uint8_t MicroControllerUnit::GetStatus() const {
  std::shared_lock lock(mu_);
  return status_;
}

void MicroControllerUnit::SetFirmware(std::uint8_t major, std::uint8_t minor) {
  std::unique_lock lock(mu_);
  major_ = major;
  minor_ = minor;
}

std::pair<std::uint8_t, std::uint8_t> MicroControllerUnit::GetFirmware() const {
  std::shared_lock lock(mu_);
  return {major_, minor_};
}

void MicroControllerUnit::SetPLLLocked(bool locked) {
  std::unique_lock lock(mu_);
  pllLock_ = locked;
}

bool MicroControllerUnit::IsPLLLocked() const {
  std::shared_lock lock(mu_);
  return pllLock_;
}

// All fields are copied under one shared lock, so the result is a consistent snapshot of the
// record.
dto::MicroControllerUnit MicroControllerUnit::GetRequest() const {
  std::shared_lock lock(mu_);
  dto::MicroControllerUnit d;
  d.McuId = mcuId_;
  d.McuStatus = status_;
  d.Error = error_;
  d.PllLock = pllLock_;
  d.Major = major_;
  d.Minor = minor_;
  return d;
}

void MicroControllerUnits::FromChannels(const Channels& channels) {
  for (const auto& [rank, ch] : channels.All()) {
    const std::uint8_t id = ch->GetID().first;
    if (id == 0) continue;  // a channel of rack 0 has no microcontroller record
    // The lock is taken per channel, not across the whole loop, and the check and the emplace stay
    // under it so two callers cannot both add the same id.
    std::unique_lock lock(mu_);
    if (m_.count(id) == 0) m_.emplace(id, std::make_shared<MicroControllerUnit>(id));
  }
}

helpers::Error MicroControllerUnits::AddMCU(std::uint8_t id) {
  // Only 0 is refused; every other 8-bit value is a valid rack id.
  if (id == 0) return helpers::Error("mcu id has to be between 1 and 256");
  std::unique_lock lock(mu_);
  if (m_.count(id) != 0) return helpers::Error("mcu already exists");
  m_.emplace(id, std::make_shared<MicroControllerUnit>(id));
  return {};
}

dto::MicroControllerUnitMap MicroControllerUnits::GetRequest() const {
  dto::MicroControllerUnitMap out;
  // Iterates the copy from All, so the map lock is already released before each record's own lock
  // is taken.
  for (const auto& [id, mcu] : All()) out.emplace(id, mcu->GetRequest());
  return out;
}

std::shared_ptr<MicroControllerUnit> MicroControllerUnits::Get(std::uint8_t id) const {
  std::shared_lock lock(mu_);
  const auto it = m_.find(id);
  return it == m_.end() ? nullptr : it->second;
}

MicroControllerUnits::Map MicroControllerUnits::All() const {
  std::shared_lock lock(mu_);
  return m_;
}

std::size_t MicroControllerUnits::Size() const {
  std::shared_lock lock(mu_);
  return m_.size();
}

void MicroControllerUnits::Clear() {
  std::unique_lock lock(mu_);
  m_.clear();
}

}  // namespace shared
