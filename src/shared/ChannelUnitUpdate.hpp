#pragma once

// The settings record of one channel-unit board under its model name; the
// wire layout lives with the other board records in types.

#include "types/ChannelUnitUpdate.hpp"

namespace shared {

using ChannelUnitUpdate = types::ChannelUnitUpdate;

}  // namespace shared
