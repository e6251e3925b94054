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

  ServerConfig Config;
  LimitsHook LimitsFor;
  std::vector<Route> Routes;
  std::stop_source StopSource;
  std::atomic<bool> Stopping{false};
  std::shared_ptr<IoPool> Io;          // set by Start
  std::weak_ptr<ServerCore> WeakSelf;  // set by the server once it is shared

  // ---- the registry of open sessions (taken-over ones until their stream
  // is let go) and how many of them each client address holds
  mutable std::mutex Mu;
  std::condition_variable Cv;
  std::map<std::uint64_t, std::shared_ptr<Session>> Sessions;
  std::unordered_map<std::uint32_t, std::size_t> PerAddress;
  std::uint64_t NextId = 1;
  // The connection cap in force: the configured one, fitted to the
  // descriptor limit at start.
  std::size_t ConnectionCap = 0;

  // Called once by each session when it ends.
  void Finished(std::uint64_t id);
  // Takes a session out of the registry and its address's count (under Mu).
  void Unregister(std::map<std::uint64_t, std::shared_ptr<Session>>::iterator it);

  // ---- the worker pool's checks (growth and shrink), run on a timer of the
  // I/O threads once the server has started
  void StartWorkerChecks();
  void CheckWorkersAt(std::chrono::nanoseconds at);  // any thread

 private:
  std::mutex workerTimerMu_;
  std::unique_ptr<boost::asio::steady_timer> workerTimer_;  // under workerTimerMu_; goes before `Io`
  std::chrono::nanoseconds workerCheckAt_{0};               // under workerTimerMu_; zero: not armed

 public:
  // Declared last so that it goes first: running handlers finish while the
  // rest still lives.
  std::unique_ptr<WorkerPool> Workers;
};

}  // namespace web::detail
