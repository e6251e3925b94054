/*
 * Builds the worker pool from the configuration and drives the pool's growth and shrink checks
 * through one steady timer on an I/O strand. The pool names the time of its next check through
 * CheckWorkersAt. Only an earlier time re-arms the timer, and an expiry clears the armed time
 * before it runs Check.
 */
#include "web/ServerCore.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "web/Session.hpp"

namespace web::detail {

namespace net = boost::asio;
using error_code = boost::system::error_code;

ServerCore::ServerCore(ServerConfig c)
    : Config(c),
      Registry(c.maxConnectionsPerAddress),
      Workers(std::make_unique<WorkerPool>(
          WorkerPool::Limits{c.coreWorkers, c.maxWorkers,
                             std::clamp<std::size_t>(c.slowWorkers, 1, std::max<std::size_t>(1, c.maxWorkers)),
                             c.maxQueuedRequests, c.workerGrowAfter, c.workerIdleExit, c.workerSpin},
          [this](std::chrono::nanoseconds at) { CheckWorkersAt(at); })) {}

ServerCore::~ServerCore() {
  Workers.reset();
  if (Io) Io->Stop();
}

void ServerCore::StartWorkerChecks() {
  {
    std::lock_guard lk(workerTimerMu_);
    workerTimer_ = std::make_unique<net::steady_timer>(net::make_strand(Io->Ioc()));
  }
  // A check the pool asked for before there was a timer.
  net::post(workerTimer_->get_executor(), [weak = WeakSelf] {
    if (auto self = weak.lock()) self->Workers->Check();
  });
}

void ServerCore::CheckWorkersAt(std::chrono::nanoseconds at) {
  std::lock_guard lk(workerTimerMu_);
  // With a check armed for 5s, a request for 7s is dropped. A request for 3s re-arms the timer,
  // and the earlier wait then ends with an error.
  if (!workerTimer_ || (workerCheckAt_.count() != 0 && workerCheckAt_ <= at)) return;
  workerCheckAt_ = at;
  workerTimer_->expires_at(Clock::time_point(std::chrono::duration_cast<Clock::duration>(at)));
  workerTimer_->async_wait([weak = WeakSelf](error_code ec) {
    if (ec) return;  // re-armed for an earlier time, or stopped
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lk2(self->workerTimerMu_);
      // Cleared before Check, so a check asked for from within Check arms the timer again.
      self->workerCheckAt_ = std::chrono::nanoseconds(0);
    }
    self->Workers->Check();
  });
}

}  // namespace web::detail
