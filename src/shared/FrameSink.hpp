#pragma once

#include <string>

namespace shared {

// Where the live data goes: one set of stream clients ("/counts" or
// "/updates"). Producers hand it whole frames and never wait for a client.
class FrameSink {
 public:
  virtual ~FrameSink() = default;

  // Removes and closes every client.
  virtual void CloseAll() = 0;
  // Queues the bytes as one text frame for every client without waiting. The
  // bytes are shared by all clients' queues, not copied per client.
  virtual void SendAll(std::string bytes) = 0;
  // As SendAll, as one binary frame.
  virtual void SendAllBinary(std::string bytes) = 0;
};

}  // namespace shared
