#pragma once

// The system section: build identity, the controller's MAC address, the
// device serial number, the acquisition flag, the two integration sizes, a
// debug channel id and the shutdown flag. It also presents the configured
// time zone and the current time, which it does not keep itself.
//
// Only the time zone, the shutdown flag and the serial number are kept in
// the settings document; everything else is set afresh at every start.

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "dto/Backend.hpp"
#include "helpers/Error.hpp"

namespace shared {

class Backend {
 public:
  Backend(std::string version, std::string commit);
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Read on the count path once per 10 ms sequence without the lock: atomics.
  std::atomic<bool> IsRunning{false};         // acquisition running
  std::atomic<std::uint32_t> IvIntSize{100};  // IV integration size, sequences of 10 ms
  std::atomic<std::uint32_t> IntSize{100};    // count integration size, sequences of 10 ms
  std::atomic<bool> Shutdown{false};          // "shutdown" of the API and the document

  // The API form: all twelve members. `recording` becomes "isRecording".
  dto::Backend GetRequest(bool recording) const;
  // The document form: only "timezone", "shutdown" and "serialNumber".
  dto::Backend GetFile() const;

  // Applies an API change: "ivIntTime", "intTime", "isRunning",
  // "channelDebugId", "timezone", "shutdown", in this order. A time-zone
  // failure is returned at once; the members before it stay applied.
  helpers::Error ParseRequest(const dto::Backend& in);
  // Applies the document's member: "timezone" (skipped when "Local"),
  // "shutdown", "serialNumber". A time zone that cannot be set is returned
  // as the failure, but the shutdown flag and the serial number of the same
  // document are applied all the same: the next save must not lose them.
  helpers::Error ParseFile(const dto::Backend& in);

  // The only way to change the serial number while the process runs.
  std::string SetSerial(std::string serial);
  std::string GetSerial() const;

  // The MAC address as the network layer read it at start ("" when unknown).
  void SetMAC(std::string mac);
  std::string GetMAC() const;

  std::string GetVersion() const;
  std::string GetCommit() const;
  std::string GetChannelDebugId() const;

 private:
  mutable std::shared_mutex mu_;  // guards the texts below and serialises the applies
  std::string commitId_;
  std::string version_;
  std::string mac_;
  std::string channelDebugId_;
  std::string serialNumber_;
};

// The section at start: the given build identity, both integration sizes
// 100 sequences (1000 ms), acquisition off, shutdown off, empty MAC, debug
// channel and serial number. The caller sets the MAC from the network layer.
std::shared_ptr<Backend> NewBackendSettings(std::string version, std::string commit);

}  // namespace shared
