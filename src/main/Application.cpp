#include "main/Application.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "helpers/Paths.hpp"
#include "helpers/RotatingWriter.hpp"
#include "datastream/CUProxy.hpp"
#include "datastream/MCUProxy.hpp"
#include "datastream/WorkerStore.hpp"
#include "main/Options.hpp"
#include "web/Api.hpp"
#include "web/Downloads.hpp"
#include "web/EventStreams.hpp"
#include "web/HttpServer.hpp"
#include "web/RequestLimits.hpp"
#include "web/StaticAdapter.hpp"
#include "web/Uploads.hpp"
#include "web/WebSocketHandler.hpp"
#include "web/WsClients.hpp"
#include "shared/Settings.hpp"
#include "types/TimeStamp.hpp"
#include "upgrade/UpgradeManager.hpp"

namespace app {

namespace {

void Say(const char* line) {
  std::puts(line);
  std::fflush(stdout);
}

// The route table, in registration order: a middleware route passes a request
// on to the routes registered after it when it lets it through.
helpers::Error RegisterRoutes(web::Server& server, shared::AppContext& ctx) {
  server.Use("/counts", web::WebsocketUpgradeHandler);
  server.Use("/updates", web::WebsocketUpgradeHandler);
  server.Get("/counts", web::WebSocketHandlerAdapter(ctx.WSClients.Counts));
  server.Get("/updates", web::WebSocketHandlerAdapter(ctx.WSClients.Updates));
  server.Post("/api", web::ApiHandlerAdapter(ctx));
  server.Get("/heartbeat", web::HeartBeatHandler);
  server.Get("/terminal_output", web::TerminalOutputHandlerAdapter(ctx));
  server.Get("/download/:fileType", web::HandleFileDownloadAdapter(ctx));
  server.Post("/upload/:fileType", web::HandleFileUploadAdapter(ctx));
  if (ctx.Config.Devmode) {
    server.Get("/docs/*", web::DocsDiskHandler("./web/static/docs"));
    return {};
  }
  auto files = web::StaticAdapter();
  if (!files) return files.Err();
  server.Use("/", std::move(*files));
  return {};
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

  Say("Setting up HTTP server...");
  // One I/O thread carries every socket: handlers run on threads of their
  // own, and a second I/O thread only added scheduling cost to the fan-out.
  web::ServerConfig httpConfig;
  httpConfig.ioThreads = 1;
  auto server = std::make_shared<web::Server>(httpConfig);
  server->SetLimitsHook(web::RequestLimits);

  Say("Setting up Channel Workers...");
  auto workers = datastream::NewWorkerStore((*settings)->Channels);
  if (!workers) return workers.Err();

  Say("Setting up WS Streams...");
  // The count recorder, the temperature recorder, the upgrade manager and
  // the cooldown manager join here as they are built.
  auto counts = std::make_shared<web::WsClients>();
  auto updates = std::make_shared<web::WsClients>();
  auto mcuLink = datastream::NewMCUProxy("5006");
  auto cuLink = datastream::NewCUProxy("5005");
  auto upgrader = std::make_shared<upgrade::UpgradeManager>();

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
  ctx->WebApp = server;
  ctx->WSClients.Counts = counts;
  ctx->WSClients.Updates = updates;
  ctx->UDPProxies.MCU = mcuLink;
  ctx->UDPProxies.CU = cuLink;
  ctx->Upgrader = upgrader;
  ctx->ChannelWorkers = std::move(*workers);
  ctx->HTTP.Serve = [server](int port) { return server->ListenAndServe("", port); };
  ctx->HTTP.Shutdown = [server](std::chrono::seconds timeout) {
    return server->Shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  };

  if (helpers::Error err = RegisterRoutes(*server, *ctx)) return err;

  return ctx;
}

}  // namespace app
