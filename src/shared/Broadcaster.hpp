#pragma once

#include <memory>
#include <string>

namespace web {
class WsConnection;
}

namespace shared {

// One set of WebSocket clients.
class Broadcaster {
 public:
  virtual ~Broadcaster() = default;

  // Registers the connection and starts its writer.
  virtual void Add(std::shared_ptr<web::WsConnection> conn) = 0;
  // Removes and closes every connection.
  virtual void CloseAll() = 0;
  // Unregisters and closes the connection; an unknown one is ignored.
  virtual void Remove(const std::shared_ptr<web::WsConnection>& conn) = 0;
  // Queues the bytes as one text frame for every client without waiting. The
  // bytes are shared by all clients' queues, not copied per client.
  virtual void SendAll(std::string bytes) = 0;
  // As SendAll, as one binary frame.
  virtual void SendAllBinary(std::string bytes) = 0;
};

}  // namespace shared
