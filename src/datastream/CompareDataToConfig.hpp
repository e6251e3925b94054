#pragma once

#include <string>
#include <utility>

#include "shared/ChannelUnit.hpp"
#include "types/UDPChannelUnitRcv.hpp"

namespace datastream {

// Compares what a board reports in record `r` with the snapshot `c` of its
// channel's settings. The checks run in a fixed order (status, prescale, PGA
// gain, trigger, bias, latch V, latch F low/high, unlatch T, sweep start,
// stop, step, sweep T); the first that fails gives (false, its message), all
// passing give (true, ""). Bias and sweep voltages are expected with the
// channel's polarity; the bias is compared only while the board reports
// status 0, and a board reporting latch (1) passes the status check whatever
// was commanded. Allocates only for the message of a failed check.
std::pair<bool, std::string> CompareDataToConfig(const shared::LoadedChannelUnit& c, const types::UDPChannelUnitRcv& r);

}  // namespace datastream
