#pragma once

#include <functional>

#include "helpers/Error.hpp"
#include "shared/AutoCoolStatus.hpp"

namespace shared {

// The cooldown manager.
class AutoCooler {
 public:
  virtual ~AutoCooler() = default;

  // A snapshot of the cooldown state with live device readings.
  virtual AutoCoolStatus GetStatus() = 0;
  // Installs the source of the cryostat temperature (K).
  virtual void SetTempProvider(std::function<double()> provider) = 0;
  // Starts a cooldown run; an error when one is already running or the
  // devices cannot be reached.
  virtual helpers::Error StartCooldown() = 0;
  // Stops a running cooldown and waits for it.
  virtual helpers::Error Turnoff() = 0;
  // Asks the pump station to vent.
  virtual helpers::Error Vent() = 0;
};

}  // namespace shared
