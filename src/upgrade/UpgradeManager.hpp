#pragma once

#include <chrono>
#include <map>
#include <shared_mutex>
#include <string>

#include "helpers/CommandRunner.hpp"
#include "helpers/Error.hpp"
#include "helpers/LogLimiter.hpp"
#include "shared/Upgrader.hpp"

namespace upgrade {

// Runs the controller's installer ("sysupgrade") at most once at a time and
// hands every line of its output to the registered listeners and the log.
class UpgradeManager final : public shared::Upgrader {
 public:
  // The wait before the installer starts, so that the upload's answer leaves first.
  static constexpr std::chrono::milliseconds kStartDelay{1000};
  // Longest installer output line; a longer one ends the line reading.
  static constexpr std::size_t kMaxLine = std::size_t{1} << 20;
  static constexpr const char* kRebooting = "Rebooting... May take a few minutes...";

  // `runner` nullptr: the process-wide production runner. Must outlive the manager.
  explicit UpgradeManager(helpers::CommandRunner* runner = nullptr, std::chrono::milliseconds startDelay = kStartDelay);

  EndSignal AddClient(LineQueue lines) override;
  void Broadcast(std::string line) override;
  void BroadcastClose() override;
  void RemoveClient(const LineQueue& lines) override;
  helpers::Error StartUpgrade(std::string imagePath, bool keepNoSettings) override;
  ClaimPtr TryBegin() override;
  helpers::Error StartClaimed(ClaimPtr claim, std::string imagePath, bool keepNoSettings) override;

  // The installer's command line for an image (the path shell-quoted).
  static std::string CommandLine(const std::string& imagePath, bool keepNoSettings);
  bool Running() const override;
  // Listeners registered now.
  std::size_t Clients() const;

 private:
  class BusyClaim;
  void streamSysupgrade(helpers::StartedCommand& cmd, ClaimPtr& claim);
  void setIdle();

  mutable std::shared_mutex mu;
  std::map<LineQueue, bool> clients;
  std::map<LineQueue, EndSignal> clientsclose;
  bool upgradeState = false;

  helpers::CommandRunner* runner_;
  std::chrono::milliseconds startDelay_;
  // The installer's lines: a run that a client's upload starts may repeat a
  // line without end. Room for every distinct line a real run prints at once.
  helpers::LogLimiter installerLog_{helpers::Ticker::SteadyClock(), helpers::LogLimiter::kSharedCapacity};
};

}  // namespace upgrade
