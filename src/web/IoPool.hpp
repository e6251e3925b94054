#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/io_context.hpp>

namespace web::detail {

// The I/O threads and their io_context. Shared by the server and by every
// connection it has handed over, so a taken-over stream never outlives its
// executor.
class IoPool {
 public:
  explicit IoPool(unsigned threads);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;
  boost::asio::io_context& Ioc();
  std::size_t Threads() const;
  // Stops the I/O threads and joins them (all but the calling one).
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace web::detail
