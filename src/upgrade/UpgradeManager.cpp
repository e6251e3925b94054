#include "upgrade/UpgradeManager.hpp"

#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "helpers/Log.hpp"
#include "helpers/LogLimiter.hpp"
#include "helpers/SafeGo.hpp"
#include "helpers/Say.hpp"

namespace upgrade {

namespace {}  // namespace

UpgradeManager::UpgradeManager(helpers::CommandRunner* runner, std::chrono::milliseconds startDelay)
    : runner_(runner), startDelay_(startDelay) {}

shared::Upgrader::EndSignal UpgradeManager::AddClient(LineQueue lines) {
  // One slot: the end is kept for a listener that is busy writing a line at
  // the moment it is signalled, and read once its queued lines are written.
  auto end = std::make_shared<helpers::Chan<bool>>(1);
  std::unique_lock lock(mu);
  clients[lines] = true;
  clientsclose[lines] = end;
  return end;
}

void UpgradeManager::RemoveClient(const LineQueue& lines) {
  std::unique_lock lock(mu);
  if (auto it = clientsclose.find(lines); it != clientsclose.end()) {
    it->second->Close();
    clientsclose.erase(it);
  }
  clients.erase(lines);
}

void UpgradeManager::Broadcast(std::string line) {
  std::shared_lock lock(mu);
  for (const auto& [queue, _] : clients) {
    if (queue->TrySend(line) != helpers::ChanStatus::Ok) helpers::Say("issue sending msg");
  }
}

void UpgradeManager::BroadcastClose() {
  std::shared_lock lock(mu);
  for (const auto& [_, end] : clientsclose) {
    // Full means the end of an earlier upgrade is still unread: signalled already.
    if (end->TrySend(true) == helpers::ChanStatus::Closed) helpers::Say("issue sending msg");
  }
}

bool UpgradeManager::Running() const {
  std::shared_lock lock(mu);
  return upgradeState;
}

std::size_t UpgradeManager::Clients() const {
  std::shared_lock lock(mu);
  return clients.size();
}

void UpgradeManager::setIdle() {
  std::unique_lock lock(mu);
  upgradeState = false;
}

std::string UpgradeManager::CommandLine(const std::string& imagePath, bool keepNoSettings) {
  return std::string("sysupgrade -v ") + (keepNoSettings ? "-n" : "") + " " + helpers::ShellQuote(imagePath) + " 2>&1";
}

// The busy flag for as long as it lives.
class UpgradeManager::BusyClaim final : public shared::Upgrader::Claim {
 public:
  explicit BusyClaim(UpgradeManager& m) : m_(m) {}
  ~BusyClaim() override { m_.setIdle(); }

 private:
  UpgradeManager& m_;
};

shared::Upgrader::ClaimPtr UpgradeManager::TryBegin() {
  std::unique_lock lock(mu);
  if (upgradeState) return nullptr;
  upgradeState = true;
  return std::make_shared<BusyClaim>(*this);
}

helpers::Error UpgradeManager::StartUpgrade(std::string imagePath, bool keepNoSettings) {
  ClaimPtr claim = TryBegin();
  if (!claim) return helpers::Error("upgrade already running");
  return StartClaimed(std::move(claim), std::move(imagePath), keepNoSettings);
}

helpers::Error UpgradeManager::StartClaimed(ClaimPtr claim, std::string imagePath, bool keepNoSettings) {
  std::this_thread::sleep_for(startDelay_);

  // No time-out: an installer must never be interrupted. The runner gives it
  // its own session, stdin from /dev/null, no inherited descriptors and
  // default signal handling.
  helpers::Command cmd = helpers::ShellCommand(CommandLine(imagePath, keepNoSettings), std::chrono::milliseconds(0));
  cmd.NewSession = true;
  helpers::CommandRunner& runner = runner_ ? *runner_ : helpers::DefaultCommandRunner();
  auto started = runner.Start(cmd);
  if (!started) return started.Err();  // the claim goes: idle again
  std::shared_ptr<helpers::StartedCommand> command(std::move(*started));
  helpers::SafeGo("upgrade.streamSysupgrade",
                  [this, command, claim = std::move(claim)]() mutable { streamSysupgrade(*command, claim); });
  return {};
}

void UpgradeManager::streamSysupgrade(helpers::StartedCommand& cmd, ClaimPtr& claim) {
  helpers::LimitedInfo("Starting sysupgrade streaming...");
  helpers::Error readErr = cmd.ReadLines(
      [this](std::string_view line) {
        installerLog_.Log(helpers::LogLevel::Info, "SysUpgrade:" + std::string(line));
        Broadcast(std::string(line));
      },
      kMaxLine);
  if (readErr) helpers::LimitedError("Scanner error during upgrade", {{"error", readErr.Text()}});
  // Wait reads and discards whatever output is left (after an over-long line
  // or a read failure) so the installer never blocks on a full pipe, then
  // reaps it; its exit status says nothing the listeners have not seen.
  auto waited = cmd.Wait();
  if (!waited) helpers::LimitedError("waiting for sysupgrade", {{"error", waited.Err().Text()}});
  Broadcast(kRebooting);
  claim.reset();  // idle again
  BroadcastClose();
}

}  // namespace upgrade
