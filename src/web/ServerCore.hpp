#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "web/HttpServer.hpp"
#include "web/IoPool.hpp"
#include "web/Router.hpp"
#include "web/WorkerPool.hpp"

namespace web::detail {

using Clock = std::chrono::steady_clock;

class Session;

// What every session of a server reads (configuration, routes, the worker
// pool) and the registry of open sessions.
struct ServerCore {
  explicit ServerCore(ServerConfig c);
  // Ends the handlers' threads first, then the I/O threads, so that nothing
  // runs on into the parts already gone.
  ~ServerCore();

  ServerConfig cfg;
  LimitsHook limits;
  std::vector<Route> routes;
  std::stop_source stopSource;
  std::atomic<bool> stopping{false};
  std::shared_ptr<IoPool> io;          // set by Start
  std::weak_ptr<ServerCore> weakSelf;  // set by the server once it is shared

  // ---- the registry of open sessions (taken-over ones until their stream
  // is let go) and how many of them each client address holds
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions;
  std::unordered_map<std::uint32_t, std::size_t> perAddress;
  std::uint64_t nextId = 1;
  // The connection cap in force: the configured one, fitted to the
  // descriptor limit at start.
  std::size_t connectionCap = 0;

  // Called once by each session when it ends.
  void Finished(std::uint64_t id);
  // Takes a session out of the registry and its address's count (under mu).
  void Unregister(std::map<std::uint64_t, std::shared_ptr<Session>>::iterator it);

  // ---- the worker pool's checks (growth and shrink), run on a timer of the
  // I/O threads once the server has started
  void StartWorkerChecks();
  void CheckWorkersAt(std::chrono::nanoseconds at);  // any thread
  std::mutex workerTimerMu;
  std::unique_ptr<boost::asio::steady_timer> workerTimer;  // under workerTimerMu; goes before `io`
  std::chrono::nanoseconds workerCheckAt{0};               // under workerTimerMu; zero: not armed

  // Declared last so that it goes first: running handlers finish while the
  // rest still lives.
  std::unique_ptr<WorkerPool> workers;
};

}  // namespace web::detail
