#pragma once

#include <memory>

#include "shared/FrameSink.hpp"
#include "web/WsConnection.hpp"

namespace web {

// One set of WebSocket clients as the connection handler sees it: a frame
// sink that accepted connections join and leave.
class WsClientSet : public shared::FrameSink {
 public:
  // Registers the connection while its handshake is being answered: frames
  // offered from then on wait in its queue, so that a client that has its
  // answer misses no frame sent after it. Call on the connection's strand.
  virtual void Add(std::shared_ptr<WsConnection> conn) = 0;
  // The handshake's answer is out: the writer starts with what waited (and,
  // for a client dropped or closed meanwhile, ends with the close frame).
  // False for a connection the set does not know; the caller closes it.
  // Call on the connection's strand.
  virtual bool Open(const std::shared_ptr<WsConnection>& conn) = 0;
  // Unregisters and closes the connection (one whose handshake failed is let
  // go without a writer); an unknown one is ignored.
  virtual void Remove(const std::shared_ptr<WsConnection>& conn) = 0;
};

}  // namespace web
