/*
 * Drives a Beast WebSocket stream over one io_context on the calling thread. Each public call
 * starts an asynchronous operation whose handler sets locals captured by reference, and runUntil
 * runs handlers until that flag is set or a deadline passes. All reads go through startRead, which
 * keeps at most one read outstanding and queues its outcome in results_. Read, ReadToEnd and
 * WaitPings therefore share the same pending read, and no message is lost between them. The
 * control callback records when each ping arrives.
 */
#include "support/WsTestClient.hpp"

#include <algorithm>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>

namespace testsupport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using tcp = net::ip::tcp;

// A close or any other error is not a time-out, and a delivered frame never is.
bool WsRead::TimedOut() const { return !frame && ec == beast::error::timeout; }

WsTestClient::WsTestClient() : ws_(ioc_) {
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) pings_.push_back(Clock::now());
  });
}

WsTestClient::~WsTestClient() {
  error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

bool WsTestClient::runUntil(const std::function<bool()>& done, Clock::time_point deadline) {
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    // A run that ran out of work leaves the context stopped, and run_one_until does nothing until
    // it is restarted.
    if (ioc_.stopped()) ioc_.restart();
    // A return of 0 with the context stopped means no operation is pending, so waiting longer
    // cannot change `done`.
    if (ioc_.run_one_until(deadline) == 0 && ioc_.stopped()) {
      // Nothing left to run: nothing can change any more.
      return done();
    }
  }
  return true;
}

error_code WsTestClient::Connect(std::uint16_t port, std::string_view path, int receiveBuffer,
                                 std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto& sock = beast::get_lowest_layer(ws_).socket();
  error_code ec;
  sock.open(tcp::v4(), ec);
  if (ec) return ec;
  // A failure to open or to set the option returns before any connect is tried.
  if (receiveBuffer > 0) sock.set_option(net::socket_base::receive_buffer_size(receiveBuffer), ec);
  if (ec) return ec;

  bool finished = false;
  error_code result;
  beast::get_lowest_layer(ws_).async_connect(tcp::endpoint(net::ip::address_v4::loopback(), port), [&](error_code e) {
    result = e;
    finished = true;
  });
  // Connect and handshake share one deadline, so `timeout` bounds the whole call.
  if (!runUntil([&] { return finished; }, deadline)) return beast::error::timeout;
  if (result) return result;

  finished = false;
  ws_.async_handshake("127.0.0.1:" + std::to_string(port), std::string(path), [&](error_code e) {
    result = e;
    finished = true;
  });
  if (!runUntil([&] { return finished; }, deadline)) return beast::error::timeout;
  return result;
}

void WsTestClient::startRead() {
  // A pending read is reused rather than doubled, and once the connection has ended no read is
  // started.
  if (reading_ || ended_) return;
  reading_ = true;
  // Each read starts on an empty buffer, so a frame holds only its own message.
  buf_.clear();
  ws_.async_read(buf_, [this](error_code ec, std::size_t) {
    reading_ = false;
    WsRead r;
    if (ec) {
      ended_ = true;
      r.ec = ec;
      // Only a close frame from the server carries a code; other errors leave closeCode at 0.
      if (ec == websocket::error::closed) r.closeCode = static_cast<std::uint16_t>(ws_.reason().code);
    } else {
      r.frame = WsFrame{ws_.got_binary(), beast::buffers_to_string(buf_.data())};
    }
    results_.push_back(std::move(r));
  });
}

WsRead WsTestClient::Read(std::chrono::milliseconds timeout) {
  // Queued outcomes, such as messages caught during WaitPings, are handed out first without
  // touching the socket.
  if (results_.empty()) {
    startRead();
    if (!runUntil([&] { return !results_.empty(); }, Clock::now() + timeout)) {
      WsRead r;
      // reading_ stays true, so the next Read's startRead returns early and waits on this same
      // read.
      r.ec = beast::error::timeout;
      return r;
    }
  }
  WsRead r = std::move(results_.front());
  results_.pop_front();
  return r;
}

WsRead WsTestClient::ReadToEnd(std::vector<WsFrame>* frames, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Past the deadline the time-out is 0: queued outcomes are still returned, and otherwise the
    // next Read times out at once.
    WsRead r = Read(std::max(left, std::chrono::milliseconds(0)));
    // Stops at the first outcome without a frame, which is either the connection's end or a
    // time-out.
    if (!r.frame) return r;
    if (frames) frames->push_back(std::move(*r.frame));
  }
}

bool WsTestClient::WaitPings(std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  return runUntil(
             [&] {
               if (pings_.size() >= n) return true;
               // Because startRead does nothing while a read is pending, a new read is armed only
               // after the previous one completed. Once the connection ends nothing is left to
               // run, and runUntil returns false.
               startRead();  // keeps one read pending after each message
               return false;
             },
             deadline) &&
         pings_.size() >= n;
}

bool WsTestClient::Write(bool binary, std::string_view data, std::chrono::milliseconds timeout) {
  bool finished = false;
  error_code result;
  // The message type is a stream option: it applies to this write and stays set for later ones.
  ws_.binary(binary);
  ws_.async_write(net::buffer(data.data(), data.size()), [&](error_code e, std::size_t) {
    result = e;
    finished = true;
  });
  if (!runUntil([&] { return finished; }, Clock::now() + timeout)) {
    // The write cannot be left behind (it refers to `data`): cut the
    // connection and let the operation end.
    Drop();
    // The handler writes `finished` and `result` on this stack frame, so it must run before
    // returning; closing the socket makes the pending write complete with an error.
    runUntil([&] { return finished; }, Clock::now() + std::chrono::seconds(5));
    return false;
  }
  return !result;
}

bool WsTestClient::Close(std::uint16_t code, std::string_view reason, std::chrono::milliseconds timeout) {
  bool finished = false;
  error_code result;
  websocket::close_reason cr(static_cast<websocket::close_code>(code),
                             beast::string_view(reason.data(), reason.size()));
  ws_.async_close(cr, [&](error_code e) {
    result = e;
    finished = true;
  });
  if (!runUntil([&] { return finished; }, Clock::now() + timeout)) {
    Drop();
    // As in Write, the close handler refers to locals and has to run before returning.
    runUntil([&] { return finished; }, Clock::now() + std::chrono::seconds(5));
    return false;
  }
  return !result;
}

void WsTestClient::Drop() {
  error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

}  // namespace testsupport
