/*
 * Moves a streamed body from its writer to the connection's strand. Write collects bytes in
 * pending_. Flush, End, or reaching kStreamAutoFlush moves them into ready_ as one chunk and posts
 * StreamChunkStep when the strand is idle and the header is out. The strand drains ready_ with
 * Next, reports sent bytes through Written, and idles after Wait until the next kick. Fail or an
 * excessive backlog stores an error that every later Write and Flush returns.
 */
#include "web/StreamState.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "web/Session.hpp"

namespace web::detail {

namespace net = boost::asio;

namespace {

// A streamed body is handed to the connection when this much is pending,
// even without Flush.
constexpr std::size_t kStreamAutoFlush = 64 * 1024;

}  // namespace

helpers::Error StreamState::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  if (failed_) return failed_;
  if (ended_) return helpers::Error("stream ended");
  pending_.append(data);
  if (pending_.size() >= kStreamAutoFlush) return flushLocked();
  return {};
}

helpers::Error StreamState::Flush() {
  std::lock_guard lk(mu_);
  if (failed_) return failed_;
  if (ended_) return helpers::Error("stream ended");
  return flushLocked();
}

void StreamState::End() {
  std::lock_guard lk(mu_);
  if (ended_) return;
  // Any flush error is already kept in failed_.
  if (!failed_ && !pending_.empty()) (void)flushLocked();
  ended_ = true;
  kickLocked();
}

void StreamState::Fail(helpers::Error err) {
  {
    std::lock_guard lk(mu_);
    if (!failed_) failed_ = std::move(err);
    ready_ = {};
    pending_ = {};
  }
  stop_.request_stop();
}

StreamState::Step StreamState::Next(std::string& out) {
  std::lock_guard lk(mu_);
  if (failed_) return Step::Failed;
  if (!ready_.empty()) {
    out.swap(ready_);
    return Step::Bytes;
  }
  if (ended_) return Step::Last;
  // Cleared under the lock, so the next flush sees an idle strand and posts again.
  running_ = false;
  return Step::Wait;
}

void StreamState::Written(std::size_t n) {
  std::lock_guard lk(mu_);
  backlog_ -= std::min(backlog_, n);
}

void StreamState::Started() {
  std::lock_guard lk(mu_);
  headerSent_ = true;
  running_ = true;
}

helpers::Error StreamState::flushLocked() {
  if (pending_.empty()) return {};
  const std::size_t before = ready_.size();
  if (chunked_) {
    static constexpr char kHex[] = "0123456789abcdef";
    char size[2 * sizeof(std::size_t)];
    std::size_t digits = 0;
    // Hex digits come out lowest first and are pushed in reverse, so 300 bytes gives "12c".
    for (std::size_t n = pending_.size(); n != 0; n >>= 4) size[digits++] = kHex[n & 0xf];
    while (digits != 0) ready_.push_back(size[--digits]);
    ready_.append("\r\n").append(pending_).append("\r\n");
  } else {
    ready_.append(pending_);
  }
  const std::size_t added = ready_.size() - before;
  pending_.clear();
  // When backlog_ is 0, the client has taken everything, so this flush passes at any size.
  if (backlog_ > 0 && backlog_ + added > kStreamMaxBacklog) {
    failed_ = helpers::Error("stream client too slow");
    ready_ = {};
    pending_ = {};
    if (auto s = session_.lock()) {
      net::post(s->ex_, [s] { s->CutSlowStream(); });
    }
    return failed_;
  }
  backlog_ += added;
  kickLocked();
  return {};
}

void StreamState::kickLocked() {
  if (running_ || !headerSent_) return;
  auto s = session_.lock();
  if (!s) return;
  running_ = true;
  net::post(s->ex_, [s] { s->StreamChunkStep(); });
}

}  // namespace web::detail
