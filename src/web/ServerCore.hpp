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
#include "web/SessionRegistry.hpp"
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

  // The open sessions and who may connect.
  SessionRegistry Registry;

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
