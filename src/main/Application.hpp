#pragma once

#include <memory>

#include "helpers/Error.hpp"
#include "shared/AppContext.hpp"

namespace caching {
class HDF5Context;
}

namespace app {

// The build version and the commit of the build.
inline constexpr const char* Version = QUILLON_VERSION;
extern const char* const CommitHash;  // generated at build time

// The composition root: builds the components from the process-wide option
// values (ProcessOptions), announcing each phase on standard output, and
// fills the application context. Starts nothing. On failure the error is
// returned and whatever was built before the failing step stays as it is.
helpers::Result<std::shared_ptr<shared::AppContext>> NewApplication();

// Sends "stopRecording" with {"reason": reason} to the "/updates" clients of
// the context each time `recorder` stops a recording by itself.
void WireAutoStop(caching::HDF5Context& recorder, const std::shared_ptr<shared::AppContext>& ctx);

}  // namespace app
