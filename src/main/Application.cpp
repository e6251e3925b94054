#include "main/Application.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include "helpers/Paths.hpp"
#include "helpers/RotatingWriter.hpp"
#include "main/Options.hpp"
#include "shared/Settings.hpp"
#include "types/TimeStamp.hpp"

namespace app {

namespace {

void Say(const char* line) {
  std::puts(line);
  std::fflush(stdout);
}

}  // namespace

helpers::Result<std::shared_ptr<shared::AppContext>> NewApplication() {
  const Options& opts = ProcessOptions();

  Say("Make paths...");
  auto [paths, pathErr] = helpers::GetPaths(opts.CfgDir, opts.LogDir, opts.TmpDir);
  if (pathErr) return pathErr;

  Say("Setting up logger...");
  std::shared_ptr<helpers::RotatingWriter> logger = helpers::SetupLogging(paths.LOG + "/server.log");

  Say("Loading config...");
  auto settings = shared::InitConfig(paths.CONFIG + "/config.json", Version, CommitHash);
  if (!settings) return settings.Err();

  // Next, in this order, as the components join the build: the HTTP server, the channel workers, and under
  // "Setting up WS Streams..." the recorders, the WebSocket client sets, the
  // UDP links, the upgrade manager and the cooldown manager.

  auto timeStamp = std::make_shared<types::TimeStamp>();
  timeStamp->Reset();

  auto ctx = std::make_shared<shared::AppContext>();
  ctx->Config.Port = opts.Port;
  ctx->Config.Simulation = opts.Sim;
  ctx->Config.StartSynced = opts.StartSynced;
  ctx->Config.Devmode = opts.Dev;
  ctx->Settings = std::move(*settings);
  ctx->Logger = std::move(logger);
  ctx->Paths = std::make_shared<helpers::Paths>(std::move(paths));
  ctx->TimeStamp = std::move(timeStamp);

  // Then the call-backs between components and the routes.

  return ctx;
}

}  // namespace app
