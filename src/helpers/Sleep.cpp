/*
 * Waits on a condition variable whose predicate is never true, so only the timeout or a stop
 * request ends the wait.
 */
#include "helpers/Sleep.hpp"

#include <condition_variable>
#include <mutex>

namespace helpers {

bool SleepFor(std::chrono::steady_clock::duration d, std::stop_token stop) {
  if (d <= std::chrono::steady_clock::duration::zero()) return !stop.stop_requested();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_for(lk, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace helpers
