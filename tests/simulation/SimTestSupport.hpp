#pragma once

// Test doubles for the simulated boards: a ticker driven by hand and a fake
// link on loopback that collects what the boards send.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "helpers/Chan.hpp"
#include "helpers/udp/UDPServer.hpp"
#include "simulation/Ticker.hpp"

namespace simtest {

using namespace std::chrono_literals;

// A ticker the test drives. Tick raises one tick (at most one stays
// pending); TickAndWait also waits until the board's loop has finished the
// cycle it started and waits for the next tick again.
class ManualTicker final : public simulation::Ticker {
 public:
  bool Wait(std::stop_token stop) override {
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.notify_all();
    const bool ticked = cv_.wait(lk, stop, [&] { return pending_; });
    --waiting_;
    if (!ticked) return false;
    pending_ = false;
    ++taken_;
    cv_.notify_all();
    return true;
  }

  void Tick() {
    std::lock_guard lk(mu_);
    pending_ = true;
    cv_.notify_all();
  }

  // True once the cycle of this tick has ended within the deadline.
  bool TickAndWait(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lk(mu_);
    const std::uint64_t before = taken_;
    pending_ = true;
    cv_.notify_all();
    return cv_.wait_for(lk, timeout, [&] { return taken_ > before && waiting_ > 0 && !pending_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
  int waiting_ = 0;
  std::uint64_t taken_ = 0;
};

// A link endpoint on 127.0.0.1 with a free port: a reader task queues every
// datagram it receives with its source address.
class FakeLink {
 public:
  struct Datagram {
    std::vector<std::uint8_t> bytes;
    udp::Addr from;
  };

  FakeLink() {
    auto s = udp::UDPServer::Open("0", "127.0.0.1");
    if (!s) {
      ADD_FAILURE() << s.Err().Text();
      return;
    }
    server_ = std::move(*s);
    reader_ = std::thread([this] {
      std::vector<std::uint8_t> buf(2048);
      for (;;) {
        udp::Addr from;
        auto got = server_->ReadFrom(buf.data(), buf.size(), from);
        if (!got) return;
        queue_.TrySend(Datagram{std::vector<std::uint8_t>(buf.begin(), buf.begin() + *got), from});
      }
    });
  }
  ~FakeLink() {
    if (server_) server_->Shutdown();
    if (reader_.joinable()) reader_.join();
  }

  std::uint16_t Port() const { return server_ ? server_->LocalPort() : 0; }

  // The next datagram within the deadline.
  std::optional<Datagram> Next(std::chrono::milliseconds timeout = 5s) {
    return queue_.RecvUntil(std::chrono::steady_clock::now() + timeout);
  }

  void SendTo(std::uint16_t port, const std::vector<std::uint8_t>& bytes) {
    const helpers::Error err = server_->SendTo(bytes.data(), bytes.size(), udp::Addr{0x7f000001, port});
    ASSERT_FALSE(err) << err.Text();
  }
  template <std::size_t N>
  void SendTo(std::uint16_t port, const std::array<std::uint8_t, N>& bytes) {
    SendTo(port, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }

 private:
  std::unique_ptr<udp::UDPServer> server_;
  helpers::Chan<Datagram> queue_{100000};
  std::thread reader_;
};

}  // namespace simtest
