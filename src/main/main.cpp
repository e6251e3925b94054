#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "autocool/devices/helpers/ApiClient.hpp"
#include "helpers/Error.hpp"
#include "helpers/Log.hpp"
#include "helpers/MemoryTrim.hpp"
#include "helpers/RotatingWriter.hpp"
#include "helpers/SafeGo.hpp"
#include "helpers/Say.hpp"
#include "helpers/Timezone.hpp"
#include "main/Application.hpp"
#include "main/Lifecycle.hpp"
#include "main/Options.hpp"
#include "shared/AppContext.hpp"

// The application lives as long as the process: tasks that outlast the close
// (a forced close, a cooldown run) may still use it, so it is never destroyed.
// It is held by a variable of the whole program so that it stays reachable
// (and the leak checker sees it as such) until the process ends.
std::shared_ptr<shared::AppContext>* gApplication = nullptr;

namespace {

// A failure while building or starting ends like a clean stop: it would fail
// the same way again, so a supervisor that restarts on a failure status must
// not loop on it.
constexpr int kFailedStartStatus = 0;

// Ends the process at once: nothing is closed or destroyed, since the close
// task may still be using the application.
[[noreturn]] void ExitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// How long an ending that cannot wait for the program's tasks still waits
// for the log lines queued before it.
constexpr std::chrono::seconds kLogFlushTimeout(2);

void CloseLogger(const shared::AppContext& ctx) {
  if (ctx.Logger) (void)ctx.Logger->Close();
}

// Writes the queued log lines, at most kLogFlushTimeout, for an ending that
// does not close the application.
void FlushLogger() {
  if (gApplication != nullptr && *gApplication && (*gApplication)->Logger) {
    (void)(*gApplication)->Logger->Flush(kLogFlushTimeout);
  }
}

// The last resort: a failure that escaped everything else is said, logged
// and ends the process with a failure status.
[[noreturn]] void DieOf(std::string_view what) {
  helpers::Say("Fatal error: " + std::string(what));
  helpers::LogError("fatal error", {{"error", what}});
  FlushLogger();
  ExitNow(1);
}

int Run(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
  // Before anything else, so that no signal can end the process by default.
  app::TakeOverSignals();
  helpers::TuneAllocator();
  app::RaiseDescriptorLimit();
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    DieOf(e.what());
  } catch (...) {
    DieOf("unknown exception");
  }
}

namespace {

int Run(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The HTTP transport of the device bridge is set up while this is the only thread.
  autocool::devices::helpers::InitHttpTransport();

  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "quillon";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  app::ParseResult parsed = app::ParseOptions(args);
  switch (parsed.status) {
    case app::ParseStatus::Bad:
      std::fprintf(stderr, "%s\n%s", parsed.complaint.c_str(), app::Usage(program).c_str());
      return 2;
    case app::ParseStatus::Help:
      std::fputs(app::Usage(program).c_str(), stdout);
      return 0;
    case app::ParseStatus::Ok:
      break;
  }

  if (const helpers::Error err = helpers::SetTimezone("Europe/Amsterdam")) {
    helpers::Say(err.Text());
    return kFailedStartStatus;
  }

  auto built = app::NewApplication(parsed.options);
  if (!built) {
    helpers::Say(built.Err().Text());
    return kFailedStartStatus;
  }
  gApplication = new std::shared_ptr<shared::AppContext>(std::move(built->Context));
  shared::AppContext& ctx = **gApplication;

  if (const helpers::Error err = ctx.Start()) {
    helpers::Say(err.Text());
    helpers::RunRecovered("app.close", [&ctx] { ctx.Close(); });
    CloseLogger(ctx);
    return kFailedStartStatus;
  }

  const std::shared_ptr<app::SignalQueue> signals = app::SubscribeSignals();
  const app::Event event = app::WaitForEvent(*signals, ctx.ErrorChan);

  if (event.signal == SIGUSR1) {
    helpers::Say("Restarting...");
    (void)app::closeWithDeadline(ctx, *signals);
    app::markFDsCloseOnExec();
    FlushLogger();
    const std::string reason = app::ReplaceImage(argv);
    helpers::Say("Failed to restart: " + reason);
    ExitNow(1);
  }

  if (event.signal != 0) {
    helpers::Say("Received interrupt signal, shutting down...");
  } else {
    helpers::Say(event.error.Text());
  }
  if (!app::closeWithDeadline(ctx, *signals)) {
    FlushLogger();
    ExitNow(1);
  }
  CloseLogger(ctx);
  return 0;
}

}  // namespace
