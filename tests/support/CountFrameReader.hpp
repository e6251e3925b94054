#pragma once

// A "/counts" client that reads the count frames on a thread of its own and
// keeps them in the order they came, for end-to-end tests that judge what a
// client saw while the test drives the program.
//
// The server drops a client whose queued frames are not taken in time; at
// 10 ms windows a loaded test machine can fall that far behind, and while the
// racks synchronise frames can come in bursts. By default the reader then
// connects again and goes on, so a test judges only the frames it holds; a
// test for which a drop is itself a fault turns that off and checks Ended().

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/WsTestClient.hpp"

namespace testsupport {

// One channel's window of a count frame.
struct CountItem {
  std::uint8_t Status = 0;
  std::uint32_t Rank = 0;
  std::uint32_t Counts = 0;
};

// A count frame: first byte 0, the windows' date (i64, ms), their
// integration size (u32, in sequences), then 9 bytes per channel (status,
// u32 rank, u32 counts), all little-endian.
struct CountFrame {
  std::int64_t Time = 0;
  std::uint32_t Size = 0;
  std::vector<CountItem> Items;
};

// The count frame a message carries; nothing for a text message, another
// kind of binary message or one whose length does not fit.
std::optional<CountFrame> ParseCountFrame(const WsFrame& message);

class CountFrameReader {
 public:
  struct Options {
    // Connect again when the server ends the stream; otherwise the reader
    // stops there.
    bool Reconnect = true;
  };

  explicit CountFrameReader(std::uint16_t port, Options options);
  explicit CountFrameReader(std::uint16_t port) : CountFrameReader(port, Options{}) {}
  ~CountFrameReader();
  CountFrameReader(const CountFrameReader&) = delete;
  CountFrameReader& operator=(const CountFrameReader&) = delete;

  // Connects and starts reading.
  ::testing::AssertionResult Start();
  // Stops reading and waits for the reader's thread; the frames stay.
  void Stop();

  // How many frames have been read.
  std::size_t Size() const;
  // The frames read, from index `from` on.
  std::vector<CountFrame> Frames(std::size_t from = 0) const;
  // Waits until `pred` holds for the frames from index `from` on, looked at
  // in place under the reader's lock each time a frame comes (so it must be
  // quick); false at the deadline or once the reader has stopped reading.
  template <class Pred>
  bool WaitFrom(std::size_t from, Pred pred, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    bool held = false;
    changed_.wait_for(lk, timeout, [&] {
      const std::span<const CountFrame> frames(frames_);
      held = pred(frames.subspan(std::min(from, frames.size())));
      return held || done_;
    });
    return held;
  }
  // Why the stream last ended, or "" when it never did.
  std::string Ended() const;
  // How many times the reader connected again.
  int Reconnects() const { return reconnects_; }

 private:
  void run();

  const std::uint16_t port_;
  const Options options_;
  std::unique_ptr<WsTestClient> client_;  // used by the reader's thread once it runs
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reconnects_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // a frame came or the reader stopped
  std::vector<CountFrame> frames_;
  std::string ended_;
  bool done_ = false;  // the reader stopped reading
};

}  // namespace testsupport
