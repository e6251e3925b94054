#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "helpers/Error.hpp"
#include "main/Options.hpp"
#include "shared/AppContext.hpp"

namespace caching {
class HDF5Context;
}

namespace app {

// The build version and the commit of the build.
inline constexpr const char* Version = QUILLON_VERSION;
extern const char* const CommitHash;  // generated at build time

// Where the parts that talk to the network are placed. The program runs on
// the defaults (the ports the boards and the interface expect); a test takes
// free ports, so that it needs no network of its own.
struct Ports {
  std::string CULink = "5005";   // UDP port of the channel-unit link; "0": a free one
  std::string MCULink = "5006";  // UDP port of the microcontroller link; "0": a free one
  std::string LinkHost;          // bind address of both links; empty: every IPv4 interface
  // Local port base of the simulated boards (rack n at base + 2n and
  // base + 2n + 1); 0: each board takes a free port.
  std::uint16_t SimulatedBoards = 5998;
  // The HTTP listener takes a free port on 127.0.0.1 instead of the options'
  // port (see Application::HTTPPort).
  bool FreeHTTPPort = false;
};

// The built application: its context and where its listener is.
struct Application {
  std::shared_ptr<shared::AppContext> Context;
  // The port the HTTP listener is bound to; 0 until it listens.
  std::function<std::uint16_t()> HTTPPort;
};

// The composition root: builds the components from the option values and
// places them at `ports`, announcing each phase on standard output, and fills
// the application context. Starts nothing. On failure the error is returned
// and whatever was built before the failing step stays as it is.
helpers::Result<Application> NewApplication(const Options& opts, const Ports& ports = {});

// Sends "stopRecording" with {"reason": reason} to the "/updates" clients of
// the context each time `recorder` stops a recording by itself.
void WireAutoStop(caching::HDF5Context& recorder, const std::shared_ptr<shared::AppContext>& ctx);

}  // namespace app
