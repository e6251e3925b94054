#pragma once

#include "autocool/Reading.hpp"
#include "helpers/Error.hpp"

namespace autocool {

// The cryostat's compressor. Every operation may block for one device
// request; implementations allow concurrent calls.
class Compressor {
 public:
  virtual ~Compressor() = default;

  // Final step of the cold run.
  virtual ::helpers::Error Complete() = 0;
  // Whether the compressor runs; a failure carries no usable state.
  virtual Reading<bool> GetCompressorState() = 0;
  // Switches the compressor on or off.
  virtual ::helpers::Error SetCompressorState(bool on) = 0;
};

}  // namespace autocool
