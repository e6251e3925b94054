#include "support/CountFrameReader.hpp"

#include <utility>

#include "helpers/LittleEndian.hpp"

namespace testsupport {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kHeader = 13;  // kind, time, integration size
constexpr std::size_t kItem = 9;     // status, rank, counts

}  // namespace

std::optional<CountFrame> ParseCountFrame(const WsFrame& message) {
  const std::string& b = message.data;
  if (!message.binary || b.size() < kHeader || b[0] != 0 || (b.size() - kHeader) % kItem != 0) return std::nullopt;
  const auto* p = reinterpret_cast<const std::uint8_t*>(b.data());
  CountFrame f;
  f.Time = helpers::le::GetI64(p + 1);
  f.Size = helpers::le::GetU32(p + 9);
  f.Items.reserve((b.size() - kHeader) / kItem);
  for (std::size_t at = kHeader; at < b.size(); at += kItem) {
    f.Items.push_back({p[at], helpers::le::GetU32(p + at + 1), helpers::le::GetU32(p + at + 5)});
  }
  return f;
}

CountFrameReader::CountFrameReader(std::uint16_t port, Options options) : port_(port), options_(options) {}

CountFrameReader::~CountFrameReader() { Stop(); }

::testing::AssertionResult CountFrameReader::Start() {
  client_ = std::make_unique<WsTestClient>();
  if (auto ec = client_->Connect(port_, "/counts")) return ::testing::AssertionFailure() << ec.message();
  thread_ = std::thread([this] { run(); });
  return ::testing::AssertionSuccess();
}

void CountFrameReader::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void CountFrameReader::run() {
  while (!stop_) {
    // A short read, so that Stop is seen soon.
    const WsRead r = client_->Read(200ms);
    if (!r.frame) {
      if (r.TimedOut()) continue;
      {
        std::lock_guard lk(mu_);
        ended_ = r.ec.message() + " (close code " + std::to_string(r.closeCode) + ")";
      }
      if (!options_.Reconnect) break;
      ++reconnects_;
      while (!stop_) {
        std::this_thread::sleep_for(20ms);  // a pause between attempts, not a wait for a result
        client_ = std::make_unique<WsTestClient>();
        if (!client_->Connect(port_, "/counts")) break;
      }
      continue;
    }
    std::optional<CountFrame> f = ParseCountFrame(*r.frame);
    if (!f) continue;
    {
      std::lock_guard lk(mu_);
      frames_.push_back(std::move(*f));
    }
    changed_.notify_all();
  }
  {
    std::lock_guard lk(mu_);
    done_ = true;
  }
  changed_.notify_all();
}

std::size_t CountFrameReader::Size() const {
  std::lock_guard lk(mu_);
  return frames_.size();
}

std::vector<CountFrame> CountFrameReader::Frames(std::size_t from) const {
  std::lock_guard lk(mu_);
  return {frames_.begin() + static_cast<std::ptrdiff_t>(std::min(from, frames_.size())), frames_.end()};
}

std::string CountFrameReader::Ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

}  // namespace testsupport
