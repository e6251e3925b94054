#pragma once

#include <memory>
#include <string>

#include "helpers/Chan.hpp"
#include "helpers/Error.hpp"

namespace shared {

// The firmware upgrade manager.
class Upgrader {
 public:
  virtual ~Upgrader() = default;

  // A listener's queue of output lines; its identity names the listener.
  using LineQueue = std::shared_ptr<helpers::Chan<std::string>>;
  // The end-of-upgrade signal returned to a listener.
  using EndSignal = std::shared_ptr<helpers::Chan<bool>>;

  // Registers an output listener; the returned queue carries the end of the
  // upgrade and is closed when the listener is removed.
  virtual EndSignal AddClient(LineQueue lines) = 0;
  // Offers the line to every listener without waiting.
  virtual void Broadcast(std::string line) = 0;
  // Signals the end of the output to every listener.
  virtual void BroadcastClose() = 0;
  // Unregisters the listener.
  virtual void RemoveClient(const LineQueue& lines) = 0;
  // Starts the installation of the image in the background; an error when an
  // upgrade is already running.
  virtual helpers::Error StartUpgrade(std::string imagePath, bool keepNoSettings) = 0;

  // Holds the manager busy for one upgrade from before its image is stored
  // until its installer has finished; let go without a start, it makes the
  // manager idle again.
  class Claim {
   public:
    virtual ~Claim() = default;
  };
  using ClaimPtr = std::shared_ptr<Claim>;
  // Checks that no upgrade runs or is claimed and marks the manager busy, in
  // one step, so two simultaneous uploads can never both pass; nullptr when
  // busy.
  virtual ClaimPtr TryBegin() = 0;
  // StartUpgrade under a claim from TryBegin.
  virtual helpers::Error StartClaimed(ClaimPtr claim, std::string imagePath, bool keepNoSettings) = 0;
  // True from the start request until the installer's output has ended.
  virtual bool Running() const = 0;
};

}  // namespace shared
