#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>

#include "helpers/Error.hpp"
#include "web/HttpServer.hpp"
#include "web/Session.hpp"

namespace web::detail {

// A streamed body is handed to the connection when this much is pending,
// even without Flush.
constexpr std::size_t kStreamAutoFlush = 64 * 1024;

// What the writer side of a streamed body (any thread) and the connection's
// strand share: the bytes handed over and not yet written, as they go on the
// wire (each flush one chunk on HTTP/1.1, the bare bytes on HTTP/1.0), in one
// buffer, so that a client that lags costs what it has not read and no more.
class StreamState {
 public:
  StreamState(std::weak_ptr<Session> session, std::stop_token shutdown, bool chunked)
      : session_(std::move(session)), shutdown_(std::move(shutdown)), chunked_(chunked) {}

  helpers::Error Write(std::string_view data) {
    std::lock_guard lk(mu_);
    if (failed_) return failed_;
    if (ended_) return helpers::Error("stream ended");
    pending_.append(data);
    if (pending_.size() >= kStreamAutoFlush) return FlushLocked();
    return {};
  }

  helpers::Error Flush() {
    std::lock_guard lk(mu_);
    if (failed_) return failed_;
    if (ended_) return helpers::Error("stream ended");
    return FlushLocked();
  }

  void End() {
    std::lock_guard lk(mu_);
    if (ended_) return;
    if (!failed_ && !pending_.empty()) (void)FlushLocked();
    ended_ = true;
    KickLocked();
  }

  void Fail(helpers::Error err) {
    std::lock_guard lk(mu_);
    if (!failed_) failed_ = std::move(err);
    ready_ = {};
    pending_ = {};
  }

  std::stop_token ShutdownToken() const { return shutdown_; }

  // ---- the strand side
  enum class Step { Bytes, Last, Wait, Failed };
  // `out` (empty) receives every byte ready to be written.
  Step Next(std::string& out) {
    std::lock_guard lk(mu_);
    if (failed_) return Step::Failed;
    if (!ready_.empty()) {
      out.swap(ready_);
      return Step::Bytes;
    }
    if (ended_) return Step::Last;
    running_ = false;
    return Step::Wait;
  }
  void Written(std::size_t n) {
    std::lock_guard lk(mu_);
    backlog_ -= std::min(backlog_, n);
  }
  // The header is out: the strand writes from now on.
  void Started() {
    std::lock_guard lk(mu_);
    headerSent_ = true;
    running_ = true;
  }
  bool Chunked() const { return chunked_; }

 private:
  // A client is cut when what it has not taken would grow beyond
  // kStreamMaxBacklog; one flush of any size still goes to a client that has
  // taken everything before it.
  helpers::Error FlushLocked() {
    if (pending_.empty()) return {};
    const std::size_t before = ready_.size();
    if (chunked_) {
      static constexpr char kHex[] = "0123456789abcdef";
      char size[2 * sizeof(std::size_t)];
      std::size_t digits = 0;
      for (std::size_t n = pending_.size(); n != 0; n >>= 4) size[digits++] = kHex[n & 0xf];
      while (digits != 0) ready_.push_back(size[--digits]);
      ready_.append("\r\n").append(pending_).append("\r\n");
    } else {
      ready_.append(pending_);
    }
    const std::size_t added = ready_.size() - before;
    pending_.clear();
    if (backlog_ > 0 && backlog_ + added > kStreamMaxBacklog) {
      failed_ = helpers::Error("stream client too slow");
      ready_ = {};
      pending_ = {};
      if (auto s = session_.lock()) {
        boost::asio::post(s->ex_, [s] { s->CutSlowStream(); });
      }
      return failed_;
    }
    backlog_ += added;
    KickLocked();
    return {};
  }

  void KickLocked() {
    if (running_ || !headerSent_) return;
    auto s = session_.lock();
    if (!s) return;
    running_ = true;
    boost::asio::post(s->ex_, [s] { s->StreamChunkStep(); });
  }

  std::weak_ptr<Session> session_;
  std::stop_token shutdown_;
  const bool chunked_;
  std::mutex mu_;
  std::string pending_;      // written, not yet flushed
  std::string ready_;        // flushed, not yet handed to the socket
  std::size_t backlog_ = 0;  // flushed and not yet taken by the socket
  helpers::Error failed_;
  bool ended_ = false;
  bool headerSent_ = false;
  bool running_ = false;  // the strand is writing (or about to)
};

// The writer handle: ends the stream when it goes.
class StreamHandle final : public StreamWriter {
 public:
  explicit StreamHandle(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}
  ~StreamHandle() override { state_->End(); }
  helpers::Error Write(std::string_view data) override { return state_->Write(data); }
  helpers::Error Flush() override { return state_->Flush(); }
  std::stop_token ShutdownToken() const override { return state_->ShutdownToken(); }
  void End() override { state_->End(); }

 private:
  std::shared_ptr<StreamState> state_;
};

}  // namespace web::detail
