#include "web/ServerCore.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "web/Session.hpp"

namespace web::detail {

namespace net = boost::asio;
using error_code = boost::system::error_code;

ServerCore::ServerCore(ServerConfig c)
    : cfg(c),
      workers(std::make_unique<WorkerPool>(
          WorkerPool::Limits{c.coreWorkers, c.maxWorkers,
                             std::clamp<std::size_t>(c.slowWorkers, 1, std::max<std::size_t>(1, c.maxWorkers)),
                             c.maxQueuedRequests, c.workerGrowAfter, c.workerIdleExit, c.workerSpin},
          [this](std::chrono::nanoseconds at) { CheckWorkersAt(at); })) {}

ServerCore::~ServerCore() {
  workers.reset();
  if (io) io->Stop();
}

void ServerCore::StartWorkerChecks() {
  {
    std::lock_guard lk(workerTimerMu);
    workerTimer = std::make_unique<net::steady_timer>(net::make_strand(io->Ioc()));
  }
  // A check the pool asked for before there was a timer.
  net::post(workerTimer->get_executor(), [weak = weakSelf] {
    if (auto self = weak.lock()) self->workers->Check();
  });
}

void ServerCore::CheckWorkersAt(std::chrono::nanoseconds at) {
  std::lock_guard lk(workerTimerMu);
  if (!workerTimer || (workerCheckAt.count() != 0 && workerCheckAt <= at)) return;
  workerCheckAt = at;
  workerTimer->expires_at(Clock::time_point(std::chrono::duration_cast<Clock::duration>(at)));
  workerTimer->async_wait([weak = weakSelf](error_code ec) {
    if (ec) return;  // re-armed for an earlier time, or stopped
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lk2(self->workerTimerMu);
      self->workerCheckAt = std::chrono::nanoseconds(0);
    }
    self->workers->Check();
  });
}

void ServerCore::Finished(std::uint64_t id) {
  std::shared_ptr<Session> last;  // released outside the lock
  std::lock_guard lk(mu);
  auto it = sessions.find(id);
  if (it == sessions.end()) return;  // made room for another, or never counted
  last = it->second;
  Unregister(it);
  cv.notify_all();
}

void ServerCore::Unregister(std::map<std::uint64_t, std::shared_ptr<Session>>::iterator it) {
  if (auto n = perAddress.find(it->second->peer); n != perAddress.end() && --n->second == 0) perAddress.erase(n);
  sessions.erase(it);
}

}  // namespace web::detail
