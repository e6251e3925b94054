#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/io_context.hpp>

namespace web::detail {

// The I/O threads, each running an io_context of its own (so no two I/O
// threads ever contend for one scheduler's queue), and the connections
// spread over them. Shared by the server and by every connection it has handed over, so
// a taken-over stream never outlives its executor.
class IoPool {
 public:
  explicit IoPool(unsigned threads);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;
  // The first thread's io_context: the listener's and the server's timers'.
  boost::asio::io_context& Ioc();
  // The io_context for the next accepted connection, each in turn.
  boost::asio::io_context& NextIoc();
  std::size_t Threads() const;
  // Stops the I/O threads and joins them (all but the calling one).
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace web::detail
