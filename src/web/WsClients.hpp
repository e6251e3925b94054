#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "helpers/Chan.hpp"
#include "web/WsClientSet.hpp"
#include "web/WsConnection.hpp"

// A set of WebSocket clients that producers broadcast to without ever waiting
// for a client: each client has its own bounded queue and its own writer, a
// broadcast only offers the message to every queue, and a client whose queue
// is full is disconnected rather than allowed to slow the producers down (the
// count stream broadcasts every 10 ms).
//
// The writer of a client is an asynchronous loop on its connection's strand
// rather than a thread of its own: a thread per writer would cost two thread
// hand-offs per frame and client, which at 100 clients and 100 frames/s
// takes most of a processor core.
namespace web {

// One frame waiting to be written: its bytes as they go on the wire, framed
// once per broadcast, shared by every client's queue and never changed once
// handed to a broadcast.
struct wsMessage {
  std::shared_ptr<const std::string> wire;
};

// One connected client.
struct wsClient : std::enable_shared_from_this<wsClient> {
  static constexpr std::size_t kQueueCapacity = 16;

  std::shared_ptr<WsConnection> conn;
  // Unregisters this client from its set (bound when the client is made).
  std::function<void()> removeSelf;
  // Under the set's lock: its handshake's answer is out (Open has run).
  bool answered = false;

  // Offers the message without waiting: Ok, Full, or Closed once the client
  // has been removed. When the message fits and the writer is idle,
  // `startWriter` is set and the caller must start the writer on the
  // connection's I/O thread (a broadcast starts all of a thread's with one
  // post).
  helpers::ChanStatus enqueue(wsMessage msg, bool& startWriter);
  // Closes the queue, once however many callers race; the writer writes what
  // is left, then the close frame, each under the write deadline. At the
  // server's shutdown the whole close is bounded tighter (kCloseDrainLimit,
  // kCloseAnswerWait) so that a client that stopped reading cannot hold it up.
  void close(bool shutdown);
  // The writer ("ws.writeLoop"): runs on the connection's I/O thread, one frame
  // at a time in queue order, and goes idle when the queue is empty; a new
  // message or the close wakes it. A frame the socket takes at once is
  // written in place and the writer goes on with the next; one that has to
  // wait for the socket continues the writer when it is out. Once the queue
  // is closed and empty it writes the close frame and ends. A failed write
  // is logged, the connection is cut without a close frame and the client
  // removes itself.
  void writeLoop();
  // The handshake's answer is out: starts the writer if a message or the
  // close waited for it. Once, on the connection's strand.
  void open();

 private:
  void writeFailed(const helpers::Error& err);

  // The queue and the writer's state under one short lock: a frame costs
  // one lock to offer and one to take, whatever thread offers it. (A Chan
  // would cost several locks and wake-ups per frame and client, and nothing
  // here ever waits on this queue.)
  std::mutex mu_;
  std::array<wsMessage, kQueueCapacity> ring_;
  std::size_t head_ = 0;        // under mu_
  std::size_t count_ = 0;       // under mu_
  bool closed_ = false;         // under mu_: removed; nothing more is queued
  bool shutdownClose_ = false;  // under mu_: closed by CloseAll
  // Under mu_: the writer is running (a frame is being written, or it is
  // about to look at the queue), or is held until the handshake's answer is
  // out (open). Stays set once the writer has ended.
  bool writing_ = true;
};

class WsClients final : public WsClientSet {
 public:
  WsClients();
  // Removes every client that is left.
  ~WsClients() override;
  WsClients(const WsClients&) = delete;
  WsClients& operator=(const WsClients&) = delete;

  void Add(std::shared_ptr<WsConnection> conn) override;
  bool Open(const std::shared_ptr<WsConnection>& conn) override;
  void CloseAll() override;
  void Remove(const std::shared_ptr<WsConnection>& conn) override;
  void SendAll(std::string bytes) override;
  void SendAllBinary(std::string bytes) override;

  // Clients registered now.
  std::size_t Count() const;

 private:
  // The map lives apart from the set so that a client's removeSelf, running
  // on its writer task, never outlives what it refers to.
  struct State {
    using Snapshot = std::vector<std::shared_ptr<wsClient>>;

    mutable std::shared_mutex mu;  // guards the map and its snapshot only
    std::map<const WsConnection*, std::shared_ptr<wsClient>> clients;
    // Clients removed (dropped, or closed with the set) before their
    // handshake's answer was out: kept until Open, whose writer then writes
    // what waited and the close frame, or until Remove lets them go.
    std::map<const WsConnection*, std::shared_ptr<wsClient>> unanswered;
    // The clients in map order, made again whenever the map changes, so
    // that a broadcast copies one pointer under the lock rather than one
    // per client (and touches no client's count from the producer's thread).
    std::shared_ptr<const Snapshot> snapshot;

    // Makes the snapshot again; under the write lock.
    void resnapshot();

    // Unregisters the connection and closes its queue; false when it was not registered.
    bool remove(const WsConnection* conn, bool shutdown);
  };

  void broadcast(int messageType, std::string bytes);

  std::shared_ptr<State> state_;
};

}  // namespace web
