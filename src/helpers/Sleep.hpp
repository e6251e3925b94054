#pragma once

#include <chrono>
#include <stop_token>

namespace helpers {

// Sleeps for `d` on the steady clock, ending early when `stop` is requested.
// True when the whole time passed without a stop request.
bool SleepFor(std::chrono::steady_clock::duration d, std::stop_token stop);

}  // namespace helpers
