#pragma once

#include "helpers/Error.hpp"

namespace shared {

class AppContext;

// The channel-unit UDP link.
class Proxy {
 public:
  virtual ~Proxy() = default;

  // Stops the link: cancels its tasks, closes its socket, waits for its
  // tasks, then closes its queues; afterwards no record is handled any more.
  // Harmless on a link that was never started.
  virtual helpers::Error Close() = 0;
  // Opens the link's socket and starts its tasks. An error means the link is
  // not running. The link keeps the reference to the context.
  virtual helpers::Error Start(AppContext& ctx) = 0;
};

}  // namespace shared
