#include "web/EventStreams.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "helpers/Chan.hpp"
#include "helpers/Log.hpp"
#include "helpers/LogLimiter.hpp"
#include "shared/AppContext.hpp"

// Both streams are open streams (Context::OpenStream): their producers run as
// short steps on the connection's strand (the heartbeat's timer) or are
// handed on from the upgrade manager's thread, so an open stream costs no
// thread while it waits.
namespace web {

namespace net = boost::asio;

namespace {

void EventHeaders(Context& c) {
  c.SetHeader("Content-Type", "text/event-stream");
  c.SetHeader("Cache-Control", "no-cache");
  c.SetHeader("Connection", "keep-alive");
}

// One "/heartbeat" stream: a comment now, then one each time its timer ends,
// until a write fails (the client has gone: noticed at once, the wait cut
// short) or the server shuts down. Every step runs on the connection's
// strand; the pending timer owns the stream.
class HeartbeatStream : public std::enable_shared_from_this<HeartbeatStream> {
 public:
  HeartbeatStream(std::shared_ptr<StreamWriter> writer, net::any_io_executor ex)
      : writer_(std::move(writer)), timer_(ex) {}

  void Start() {
    // The stream's end (its client gone, the server shutting down) only cuts
    // the wait short; the step that follows sees it.
    onStop_.emplace(writer_->StopToken(), [weak = weak_from_this(), ex = timer_.get_executor()] {
      net::post(ex, [weak] {
        if (auto self = weak.lock()) self->timer_.cancel();
      });
    });
    net::post(timer_.get_executor(), [self = shared_from_this()] { self->Beat(); });
  }

 private:
  void Beat() {
    if (writer_->ShutdownToken().stop_requested()) return Close();
    if (helpers::Error e = writer_->Write(":heartbeat\n\n")) {
      helpers::LogLimiter::Shared().LogKeyed("error writing heartbeat", helpers::LogLevel::Warn,
                                             "error writing heartbeat (client disconnected?): " + e.Text() + "\n");
      return Close();
    }
    if (helpers::Error e = writer_->Flush()) {
      helpers::LogLimiter::Shared().LogKeyed("Error flushing writer", helpers::LogLevel::Warn,
                                             "Error flushing writer (client disconnected?): " + e.Text() + "\n");
      return Close();
    }
    timer_.expires_after(kHeartbeatInterval);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code) { self->Beat(); });
  }

  void Close() {
    helpers::LimitedInfo("SSE heartbeat connection closed for a client");
    writer_->End();
  }

  std::shared_ptr<StreamWriter> writer_;
  net::steady_timer timer_;
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

// One "/terminal_output" stream. The upgrade manager's queues raise a
// notifier whose call-back hands a drain step to the connection's strand (the
// call-back itself runs under the manager's lock and must not write or
// unregister there). The stream keeps itself alive until it ends: by the end
// signal, a failed write, its client's leaving or the server's shutdown.
class TerminalStream : public std::enable_shared_from_this<TerminalStream> {
 public:
  TerminalStream(std::shared_ptr<StreamWriter> writer, net::any_io_executor ex,
                 std::shared_ptr<shared::Upgrader> upgrader)
      : writer_(std::move(writer)), ex_(std::move(ex)), upgrader_(std::move(upgrader)) {}

  void Start() {
    helpers::LimitedInfo("Starting SSE stream writer");
    self_ = shared_from_this();
    auto wake = std::make_shared<helpers::Notifier>([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Schedule();
    });
    // Both queues are in place before either can wake a drain step, which
    // runs on an I/O thread while this still runs on the handler's; lines
    // that come before the notifier is subscribed wait in the queue.
    lines_ = std::make_shared<helpers::Chan<std::string>>(kTerminalQueue);
    end_ = upgrader_->AddClient(lines_);
    lines_->Subscribe(wake);
    end_->Subscribe(wake);
    onStop_.emplace(writer_->StopToken(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Finish();
    });
    Schedule();  // whatever arrived before the notifier was subscribed
  }

 private:
  void Schedule() {
    if (scheduled_.exchange(true)) return;
    net::post(ex_, [self = shared_from_this()] {
      self->scheduled_ = false;
      self->Drain();
    });
  }

  // On the strand. The end is looked at before the lines: every line
  // broadcast before the end is queued by then, so all of them are written
  // before the stream ends.
  void Drain() {
    if (finished_) return;
    const bool ended = end_->TryRecv().has_value() || end_->Closed();
    while (auto line = lines_->TryRecv()) {
      if (writer_->Write("data: " + *line + "\n\n") || writer_->Flush()) return Finish();
    }
    if (ended) Finish();
  }

  // From the strand or the shutting-down thread; never under the manager's
  // lock.
  void Finish() {
    if (finished_.exchange(true)) return;
    auto keep = std::move(self_);
    helpers::LimitedInfo("SSE connection closed, cleaning up client");
    upgrader_->RemoveClient(lines_);
    writer_->End();
  }

  std::shared_ptr<StreamWriter> writer_;
  net::any_io_executor ex_;
  std::shared_ptr<shared::Upgrader> upgrader_;
  shared::Upgrader::LineQueue lines_;
  shared::Upgrader::EndSignal end_;
  std::shared_ptr<TerminalStream> self_;  // alive until finished
  std::atomic<bool> scheduled_{false};
  std::atomic<bool> finished_{false};
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

}  // namespace

helpers::Error HeartBeatHandler(Context& c) {
  EventHeaders(c);
  helpers::LimitedInfo("Client connected for SSE heartbeat");
  auto writer = c.OpenStream(200);
  if (!writer || !c.Executor()) return helpers::Error("event stream unavailable");
  std::make_shared<HeartbeatStream>(std::move(writer), c.Executor())->Start();
  return {};
}

Handler TerminalOutputHandlerAdapter(shared::AppContext& app) {
  return [&app](Context& c) -> helpers::Error {
    EventHeaders(c);
    helpers::LimitedInfo("Client connected for SSE Terminal");
    auto writer = c.OpenStream(200);
    if (!writer || !c.Executor() || !app.Upgrader) return helpers::Error("event stream unavailable");
    std::make_shared<TerminalStream>(std::move(writer), c.Executor(), app.Upgrader)->Start();
    return {};
  };
}

}  // namespace web
