#pragma once

#include <memory>

#include "shared/FrameSink.hpp"
#include "web/WsConnection.hpp"

namespace web {

// One set of WebSocket clients as the connection handler sees it: a frame
// sink that accepted connections join and leave.
class WsClientSet : public shared::FrameSink {
 public:
  // Registers the connection and starts its writer.
  virtual void Add(std::shared_ptr<WsConnection> conn) = 0;
  // Unregisters and closes the connection; an unknown one is ignored.
  virtual void Remove(const std::shared_ptr<WsConnection>& conn) = 0;
};

}  // namespace web
