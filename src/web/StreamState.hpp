#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "helpers/Error.hpp"
#include "web/HttpServer.hpp"

namespace web::detail {

class Session;

// What the writer side of a streamed body (any thread) and the connection's
// strand share: the bytes handed over and not yet written, as they go on the
// wire (each flush one chunk on HTTP/1.1, the bare bytes on HTTP/1.0), in one
// buffer, so that a client that lags costs what it has not read and no more.
class StreamState {
 public:
  StreamState(std::weak_ptr<Session> session, std::stop_token shutdown, bool chunked)
      : session_(std::move(session)),
        shutdown_(std::move(shutdown)),
        chunked_(chunked),
        onShutdown_(shutdown_, StopOnShutdown{&stop_}) {}

  // ---- the writer's side (any thread)
  helpers::Error Write(std::string_view data);
  helpers::Error Flush();
  void End();
  // The connection went (or was never there): later writes fail with the
  // first such failure, and the stop token fires (outside the lock, so its
  // call-backs may end the stream).
  void Fail(helpers::Error err);
  std::stop_token StopToken() const { return stop_.get_token(); }
  std::stop_token ShutdownToken() const { return shutdown_; }

  // ---- the strand side
  enum class Step { Bytes, Last, Wait, Failed };
  // `out` (empty) receives every byte ready to be written.
  Step Next(std::string& out);
  void Written(std::size_t n);
  // The header is out: the strand writes from now on.
  void Started();
  bool Chunked() const { return chunked_; }

 private:
  // A client is cut when what it has not taken would grow beyond
  // kStreamMaxBacklog; one flush of any size still goes to a client that has
  // taken everything before it.
  helpers::Error flushLocked();  // under mu_
  void kickLocked();             // under mu_: starts the strand's writing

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

  struct StopOnShutdown {
    std::stop_source* stop;
    void operator()() const { stop->request_stop(); }
  };
  std::stop_source stop_;  // before onShutdown_, which requests it
  std::stop_callback<StopOnShutdown> onShutdown_;
};

// The writer handle: ends the stream when it goes.
class StreamHandle final : public StreamWriter {
 public:
  explicit StreamHandle(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}
  ~StreamHandle() override { state_->End(); }
  helpers::Error Write(std::string_view data) override { return state_->Write(data); }
  helpers::Error Flush() override { return state_->Flush(); }
  std::stop_token StopToken() const override { return state_->StopToken(); }
  std::stop_token ShutdownToken() const override { return state_->ShutdownToken(); }
  void End() override { state_->End(); }

 private:
  std::shared_ptr<StreamState> state_;
};

}  // namespace web::detail
