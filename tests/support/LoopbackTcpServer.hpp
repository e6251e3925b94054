#pragma once

// The socket side of a fake TCP peer: listens on 127.0.0.1, accepts on a
// thread of its own and runs the peer's handler for each connection on a
// thread of the connection's own. The handler reads and writes the connected
// descriptor and returns when it is done or the descriptor fails; the server
// closes it then. Stop (and the destructor) shuts every connection and the
// listener down and waits for the handlers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

class LoopbackTcpServer {
 public:
  using Handler = std::function<void(int fd)>;

  // port 0: an ephemeral port. Throws std::runtime_error("<name>: cannot
  // listen") when it cannot listen.
  LoopbackTcpServer(const std::string& name, std::uint16_t port, Handler handler);
  ~LoopbackTcpServer();
  LoopbackTcpServer(const LoopbackTcpServer&) = delete;
  LoopbackTcpServer& operator=(const LoopbackTcpServer&) = delete;

  std::uint16_t Port() const { return port_; }
  // Connections accepted so far.
  std::size_t Connections() const;
  // Idempotent.
  void Stop();

 private:
  void acceptLoop();

  Handler handler_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::size_t accepted_ = 0;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Writes all of `data`; false when the connection failed first.
bool SendAll(int fd, std::string_view data);
bool SendAll(int fd, const std::vector<std::uint8_t>& data);
// Reads exactly `n` bytes; false when the connection ended or failed first.
bool RecvAll(int fd, std::uint8_t* p, std::size_t n);

}  // namespace testsupport
