/*
 * Keeps the system section behind one reader-writer lock, while the four atomic members can be
 * read without it. The time zone and the clock are not stored here: GetRequest and GetFile read
 * them from the helpers, and the apply methods hand a new zone to helpers::SetTimezone.
 * Integration sizes are stored as counts of 10 ms sequences and shown as milliseconds in the API
 * form.
 */
#include "shared/Backend.hpp"

#include <chrono>
#include <mutex>
#include <utility>

#include "helpers/Clock.hpp"
#include "helpers/Timezone.hpp"

namespace shared {

namespace {

// The document form may carry "Local"; it stands for "leave the zone as it is".
constexpr std::string_view kLocalZone = "Local";

}  // namespace

Backend::Backend(std::string version, std::string commit)
    : commitId_(std::move(commit)), version_(std::move(version)) {}

// Build identity is fixed here; the other members keep the defaults declared in the class.
std::shared_ptr<Backend> NewBackendSettings(std::string version, std::string commit) {
  return std::make_shared<Backend>(std::move(version), std::move(commit));
}

dto::Backend Backend::GetRequest(bool recording) const {
  // The zone holder has its own synchronisation; read it outside our lock.
  std::string zone = helpers::GetTimezoneName();
  dto::Backend out;
  std::shared_lock lock(mu_);
  out.CommitId = commitId_;
  out.Version = version_;
  out.Mac = mac_;
  // Sequences back to milliseconds: a stored 100 reads as 1000 ms.
  out.IvIntTime = IvIntSize.load() * 10u;
  out.IntTime = IntSize.load() * 10u;
  out.IsRunning = IsRunning.load();
  out.IsRecording = recording;
  out.ChannelDebugId = channelDebugId_;
  out.Timezone = std::move(zone);
  out.Shutdown = Shutdown.load();
  out.SerialNumber = serialNumber_;
  // Taken from the system clock at each read, so two reads of the same state differ here.
  out.Time = helpers::SystemUnixMillis();
  return out;
}

dto::Backend Backend::GetFile() const {
  std::string zone = helpers::GetTimezoneName();
  dto::Backend out;
  std::shared_lock lock(mu_);
  out.Timezone = std::move(zone);
  out.Shutdown = Shutdown.load();
  out.SerialNumber = serialNumber_;
  return out;
}

helpers::Error Backend::ParseRequest(const dto::Backend& in) {
  std::unique_lock lock(mu_);
  // Milliseconds to sequences of 10 ms; the remainder is dropped. The range
  // rule (10..1000000) is checked before, so the sizes never become 0.
  if (in.IvIntTime) IvIntSize.store(*in.IvIntTime / 10u);
  // Example: 1005 ms stores 100 sequences and reads back as 1000 ms.
  if (in.IntTime) IntSize.store(*in.IntTime / 10u);
  if (in.IsRunning) IsRunning.store(*in.IsRunning);
  if (in.ChannelDebugId) channelDebugId_ = *in.ChannelDebugId;
  if (in.Timezone) {
    // A "shutdown" member in the same request is not stored when the zone is refused, because its
    // store comes after this return.
    if (helpers::Error e = helpers::SetTimezone(*in.Timezone)) return e;
  }
  if (in.Shutdown) Shutdown.store(*in.Shutdown);
  return {};
}

helpers::Error Backend::ParseFile(const dto::Backend& in) {
  std::unique_lock lock(mu_);
  helpers::Error zoneErr;
  // The failure is only held here, so that the two members after it are still stored before it is
  // returned.
  if (in.Timezone && *in.Timezone != kLocalZone) zoneErr = helpers::SetTimezone(*in.Timezone);
  if (in.Shutdown) Shutdown.store(*in.Shutdown);
  if (in.SerialNumber) serialNumber_ = *in.SerialNumber;
  return zoneErr;
}

std::string Backend::SetSerial(std::string serial) {
  std::unique_lock lock(mu_);
  serialNumber_ = std::move(serial);
  // Returns the value as now stored, under the same lock as the write.
  return serialNumber_;
}

std::string Backend::GetSerial() const {
  std::shared_lock lock(mu_);
  return serialNumber_;
}

void Backend::SetMAC(std::string mac) {
  std::unique_lock lock(mu_);
  mac_ = std::move(mac);
}

std::string Backend::GetMAC() const {
  std::shared_lock lock(mu_);
  return mac_;
}

std::string Backend::GetVersion() const {
  std::shared_lock lock(mu_);
  return version_;
}

std::string Backend::GetCommit() const {
  std::shared_lock lock(mu_);
  return commitId_;
}

std::string Backend::GetChannelDebugId() const {
  std::shared_lock lock(mu_);
  return channelDebugId_;
}

}  // namespace shared
