#include "web/WsClients.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "helpers/DropCounters.hpp"
#include "helpers/Log.hpp"
#include "helpers/LogLimiter.hpp"
#include "helpers/SafeGo.hpp"

namespace web {

namespace net = boost::asio;

// ---------------------------------------------------------------------------
// wsClient

helpers::ChanStatus wsClient::enqueue(wsMessage msg, bool& startWriter) {
  std::lock_guard lk(mu_);
  startWriter = false;
  if (closed_) return helpers::ChanStatus::Closed;
  if (count_ == kQueueCapacity) return helpers::ChanStatus::Full;
  ring_[(head_ + count_) % kQueueCapacity] = std::move(msg);
  ++count_;
  startWriter = !writing_;
  writing_ = true;
  return helpers::ChanStatus::Ok;
}

void wsClient::close(bool shutdown) {
  bool start = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    shutdownClose_ = shutdown;
    start = !writing_;
    writing_ = true;
  }
  if (shutdown) conn->Dispatch([c = conn] { c->LimitClose(kCloseDrainLimit); });
  if (start) conn->Dispatch([self = shared_from_this()] { self->writeLoop(); });
}

void wsClient::writeLoop() {
  try {
    for (;;) {
      wsMessage msg;
      bool closeNow = false;
      bool shutdown = false;
      {
        std::lock_guard lk(mu_);
        if (count_ > 0) {
          msg = std::move(ring_[head_]);
          head_ = (head_ + 1) % kQueueCapacity;
          --count_;
        } else if (closed_) {
          // Nothing more can be queued; the close frame follows the last
          // message. `writing_` stays set: the writer ends here.
          closeNow = true;
          shutdown = shutdownClose_;
        } else {
          writing_ = false;  // the next message or the close starts it again
          return;
        }
      }
      if (closeNow) {
        conn->AsyncClose(shutdown);
        return;
      }
      helpers::Error err;
      const auto made = conn->WriteFrame(
          std::move(msg.wire),
          [this] {
            return [self = shared_from_this()](helpers::Error rest) {
              if (rest) {
                self->writeFailed(rest);
              } else {
                self->writeLoop();
              }
            };
          },
          err);
      if (made == WsWrite::Done) continue;
      if (made == WsWrite::Later) return;
      if (err) {
        writeFailed(err);
      } else if (removeSelf) {
        // The closing handshake has begun: the connection ends by itself.
        removeSelf();
      }
      return;
    }
  } catch (...) {
    helpers::Recover("ws.writeLoop");
    conn->CloseNow();
    if (removeSelf) removeSelf();
  }
}

void wsClient::open() {
  bool start = false;
  {
    std::lock_guard lk(mu_);
    start = count_ > 0 || closed_;
    writing_ = start;
  }
  if (start) writeLoop();
}

void wsClient::writeFailed(const helpers::Error& err) {
  helpers::LimitedWarn("Websocket write error", {{"err", err.Text()}});
  // The connection is already cut; the writer ends here.
  if (removeSelf) removeSelf();
}

// ---------------------------------------------------------------------------
// WsClients

WsClients::WsClients() : state_(std::make_shared<State>()) {}

WsClients::~WsClients() { CloseAll(); }

void WsClients::State::resnapshot() {
  auto next = std::make_shared<Snapshot>();
  next->reserve(clients.size());
  for (const auto& entry : clients) next->push_back(entry.second);
  snapshot = std::move(next);
}

bool WsClients::State::remove(const WsConnection* conn, bool shutdown) {
  std::shared_ptr<wsClient> client;
  {
    std::unique_lock lk(mu);
    auto it = clients.find(conn);
    if (it == clients.end()) return false;
    client = std::move(it->second);
    clients.erase(it);
    resnapshot();
    if (!client->answered) unanswered.emplace(conn, client);
  }
  client->close(shutdown);
  return true;
}

void WsClients::Add(std::shared_ptr<WsConnection> conn) {
  if (!conn) return;
  auto client = std::make_shared<wsClient>();
  client->conn = conn;
  client->removeSelf = [weak = std::weak_ptr<State>(state_), key = conn.get()] {
    if (auto state = weak.lock()) state->remove(key, false);
  };
  {
    std::unique_lock lk(state_->mu);
    auto [it, fresh] = state_->clients.emplace(conn.get(), client);
    (void)it;
    if (!fresh) return;  // already registered
    state_->resnapshot();
  }
  // The writer starts at Open, or later with the first message or the close.
}

bool WsClients::Open(const std::shared_ptr<WsConnection>& conn) {
  std::shared_ptr<wsClient> client;
  {
    std::unique_lock lk(state_->mu);
    if (const auto it = state_->clients.find(conn.get()); it != state_->clients.end()) {
      client = it->second;
    } else if (const auto was = state_->unanswered.find(conn.get()); was != state_->unanswered.end()) {
      client = std::move(was->second);
      state_->unanswered.erase(was);
    } else {
      return false;
    }
    client->answered = true;
  }
  // A client closed before or after the lookup: the writer writes what
  // waited, then the close frame.
  client->open();
  return true;
}

void WsClients::Remove(const std::shared_ptr<WsConnection>& conn) {
  state_->remove(conn.get(), false);
  // One whose handshake failed is let go without a writer.
  std::unique_lock lk(state_->mu);
  state_->unanswered.erase(conn.get());
}

void WsClients::CloseAll() {
  std::vector<const WsConnection*> conns;
  {
    std::shared_lock lk(state_->mu);
    conns.reserve(state_->clients.size());
    for (const auto& entry : state_->clients) conns.push_back(entry.first);
  }
  for (const WsConnection* c : conns) state_->remove(c, true);
}

void WsClients::SendAll(std::string bytes) { broadcast(kWsTextMessage, std::move(bytes)); }

void WsClients::SendAllBinary(std::string bytes) { broadcast(kWsBinaryMessage, std::move(bytes)); }

std::size_t WsClients::Count() const {
  std::shared_lock lk(state_->mu);
  return state_->clients.size();
}

void WsClients::broadcast(int messageType, std::string bytes) {
  std::shared_ptr<const State::Snapshot> snapshot;
  {
    std::shared_lock lk(state_->mu);
    if (state_->clients.empty()) return;
    snapshot = state_->snapshot;
  }
  const auto wire = EncodeWsFrame(messageType, bytes);
  // The writers that were idle, by I/O thread. The producer (the count
  // stream, every 10 ms) posts one piece of work to each I/O thread that
  // serves some of them, which runs them there one after the other: one
  // wake-up per thread and broadcast, not one per client, and the threads
  // write to their own clients side by side. A writer starts in place, not
  // through its strand: the thread is the only one that runs anything of its
  // connections, and this work is no handler of any of them. The snapshot
  // that goes with the work keeps the clients alive.
  struct Batch {
    net::io_context::executor_type io;
    std::vector<wsClient*> idle;
  };
  std::vector<Batch> batches;
  for (const auto& client : *snapshot) {
    bool start = false;
    const auto status = client->enqueue(wsMessage{wire}, start);
    if (start) {
      const auto io = client->conn->IoExecutor();
      auto batch = std::find_if(batches.begin(), batches.end(), [&](const Batch& b) { return b.io == io; });
      if (batch == batches.end()) {
        batch = batches.insert(batches.end(), Batch{io, {}});
        batch->idle.reserve(snapshot->size());
      }
      batch->idle.push_back(client.get());
    }
    // A client that a concurrent Remove closed is skipped (Closed).
    if (status != helpers::ChanStatus::Full) continue;
    // Counted by whoever removes it, so that two broadcasts racing on the
    // same full queue drop the client once.
    if (!state_->remove(client->conn.get(), false)) continue;
    helpers::LimitedWarn("Websocket client too slow to keep up, dropping connection");
    helpers::Drops().WsClientDropped.fetch_add(1, std::memory_order_relaxed);
  }
  for (auto& batch : batches) {
    net::post(batch.io, [snapshot, idle = std::move(batch.idle)] {
      for (wsClient* client : idle) client->writeLoop();
    });
  }
}

}  // namespace web
