/*
 * Builds every component of the program and ties them together in one shared application context.
 * NewApplication runs in a fixed order: paths come first because the log, config, recordings and
 * temperature files live under them, and the config comes next because its channels feed the
 * worker store and the recording groups. Everything built is stored into the context. Serving HTTP
 * and starting the simulated boards are left to closures on the context, which are called later.
 * Route registration comes last and decides between the documentation folder in development mode
 * and the static files otherwise.
 */
#include "main/Application.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "autocool/AutoCoolManager.hpp"
#include "caching/HDF5Context.hpp"
#include "caching/TemperatureHDF5Context.hpp"
#include "datastream/CUProxy.hpp"
#include "datastream/MCUProxy.hpp"
#include "datastream/WorkerStore.hpp"
#include "helpers/Log.hpp"
#include "helpers/Paths.hpp"
#include "helpers/RotatingWriter.hpp"
#include "helpers/Say.hpp"
#include "main/Options.hpp"
#include "shared/ChannelUnit.hpp"
#include "shared/IVDataHDF5.hpp"
#include "shared/Settings.hpp"
#include "simulation/SimulationStack.hpp"
#include "types/TimeStamp.hpp"
#include "upgrade/UpgradeManager.hpp"
#include "web/Api.hpp"
#include "web/Downloads.hpp"
#include "web/EventStreams.hpp"
#include "web/HttpServer.hpp"
#include "web/RequestLimits.hpp"
#include "web/StaticAdapter.hpp"
#include "web/Uploads.hpp"
#include "web/WebSocketHandler.hpp"
#include "web/WsClients.hpp"

namespace app {

namespace {

using helpers::Say;

// Every configured channel's rank with its (McuId, CuId): one recording group each.
caching::RecordingStack RankMap(const shared::Settings& settings) {
  caching::RecordingStack stack;
  // Each rank maps to the channel's ID, so the recorder gets one group per configured channel as
  // the settings stand at build time.
  for (const auto& [rank, channel] : settings.Channels.All()) stack[rank] = channel->GetID();
  return stack;
}

// The reason of a recording that stopped itself, for the "/updates" clients.
struct StopRecordingParams {
  std::string reason;
};

void WriteValue(helpers::json::Writer& w, const StopRecordingParams& p) {
  w.BeginObject();
  w.Member("reason", p.reason);
  w.EndObject();
}

// The two WebSocket client sets.
struct ClientSets {
  std::shared_ptr<web::WsClients> counts;
  std::shared_ptr<web::WsClients> updates;
};

// The route table, in registration order: a middleware route passes a request
// on to the routes registered after it when it lets it through.
helpers::Error RegisterRoutes(web::Server& server, shared::AppContext& ctx, const ClientSets& clients) {
  // The upgrade middleware is registered before the GET handler on the same path, because a
  // middleware hands a request only to routes registered after it.
  server.Use("/counts", web::WebsocketUpgradeHandler);
  server.Use("/updates", web::WebsocketUpgradeHandler);
  server.Get("/counts", web::WebSocketHandlerAdapter(clients.counts));
  server.Get("/updates", web::WebSocketHandlerAdapter(clients.updates));
  server.Post("/api", web::ApiHandlerAdapter(ctx));
  server.Get("/heartbeat", web::HeartBeatHandler);
  server.Get("/terminal_output", web::TerminalOutputHandlerAdapter(ctx));
  server.Get("/download/:fileType", web::HandleFileDownloadAdapter(ctx));
  server.Post("/upload/:fileType", web::HandleFileUploadAdapter(ctx));
  // In development mode only the docs are served from disk and StaticAdapter is never called, so a
  // missing static bundle cannot fail the build.
  if (ctx.Config.Devmode) {
    server.Get("/docs/*", web::DocsDiskHandler("./web/static/docs"));
    return {};
  }
  auto files = web::StaticAdapter();
  // If the static files cannot be loaded, NewApplication fails with that error.
  if (!files) return files.Err();
  server.Use("/", std::move(*files));
  return {};
}

}  // namespace

helpers::Result<Application> NewApplication(const Options& opts, const Ports& ports) {
  Say("Make paths...");
  auto [paths, pathErr] = helpers::GetPaths(opts.CfgDir, opts.LogDir, opts.TmpDir);
  // A path error ends the build before anything else is created.
  if (pathErr) return pathErr;

  Say("Setting up logger...");
  std::shared_ptr<helpers::RotatingWriter> logger = helpers::SetupLogging(paths.LOG + "/server.log");

  Say("Loading config...");
  auto settings = shared::InitConfig(paths.CONFIG + "/config.json", Version, CommitHash);
  if (!settings) return settings.Err();

  Say("Setting up HTTP server...");
  web::ServerConfig httpConfig;
  httpConfig.ioThreads = web::kProgramIoThreads;
  auto server = std::make_shared<web::Server>(httpConfig);
  server->SetLimitsHook(web::RequestLimits);

  Say("Setting up Channel Workers...");
  auto workers = datastream::NewWorkerStore((*settings)->Channels);
  if (!workers) return workers.Err();

  Say("Setting up WS Streams...");
  // Exports cut short by a crash leave their temporary files; the recording's
  // own go with its recovery.
  for (const std::string& stray : shared::RemoveStrayIVTemps(paths.IVDATA)) {
    helpers::LogInfo("Removed the temporary file of an interrupted IV export", {{"path", stray}});
  }
  // The recording groups are fixed here from the configured channels; a channel added later is not
  // in this map.
  auto recorder = caching::NewHDF5Recording(paths.RECORDINGS + "/" + "recording.h5", RankMap(**settings));
  if (!recorder) return recorder.Err();
  auto temperatureRecorder = caching::NewTemperatureRecorder(paths.TEMPERATURE + "/" + "temperature.h5");
  if (!temperatureRecorder) return temperatureRecorder.Err();
  auto counts = std::make_shared<web::WsClients>();
  auto updates = std::make_shared<web::WsClients>();
  auto mcuLink = datastream::NewMCUProxy(ports.MCULink, ports.LinkHost);
  auto cuLink = datastream::NewCUProxy(ports.CULink, ports.LinkHost);
  auto upgrader = std::make_shared<upgrade::UpgradeManager>();
  // The cooldown gets its temperature source below, once the context holds the settings.
  auto autoCool = autocool::NewAutoCoolManagerFromSettings((*settings)->AutoCool);

  auto timeStamp = std::make_shared<types::TimeStamp>();
  timeStamp->Reset();

  auto ctx = std::make_shared<shared::AppContext>();
  ctx->Config.Port = opts.Port;
  ctx->Config.Simulation = opts.Sim;
  ctx->Config.StartSynced = opts.StartSynced;
  ctx->Config.Devmode = opts.Dev;
  // From here on the settings are only reachable through ctx->Settings, which the temperature
  // provider below relies on.
  ctx->Settings = std::move(*settings);
  ctx->Logger = std::move(logger);
  ctx->Paths = std::make_shared<helpers::Paths>(std::move(paths));
  ctx->TimeStamp = std::move(timeStamp);
  ctx->WSClients.Counts = counts;
  ctx->WSClients.Updates = updates;
  ctx->UDPProxies.MCU = mcuLink;
  ctx->UDPProxies.CU = cuLink;
  ctx->Upgrader = upgrader;
  ctx->ChannelWorkers = std::move(*workers);
  ctx->AutoCool = autoCool;
  // The simulated boards talk to the links where they listen, and run until
  // the process ends: the starter keeps them.
  auto simulated = std::make_shared<std::shared_ptr<simulation::SimulationStack>>();
  ctx->StartSimulation = [simulated, cuLink, mcuLink, base = ports.SimulatedBoards](
                             std::map<std::uint8_t, std::vector<std::uint8_t>> racks, bool startSynced) {
    simulation::SimulationOptions simOpts;
    // The link ports are read when the simulation starts, not when the closure is made, so the
    // boards reach whichever port each link reports at that moment.
    simOpts.CuLinkPort = cuLink->LocalPort();
    simOpts.McuLinkPort = mcuLink->LocalPort();
    simOpts.LocalPortBase = base;
    auto sim = simulation::NewSimulationStack(std::move(racks), startSynced, std::move(simOpts));
    if (!sim) return sim.Err();
    // A stack that fails to start is not stored; the slot keeps its earlier value.
    if (helpers::Error err = (*sim)->Start()) return err;
    *simulated = *sim;
    return helpers::Error();
  };
  ctx->Recorder = *recorder;
  ctx->TemperatureRecorder = *temperatureRecorder;
  // With a free port the port argument is ignored: the server binds to loopback, and
  // Application::HTTPPort reports the port it got.
  if (ports.FreeHTTPPort) {
    ctx->HTTP.Serve = [server](int) {
      if (helpers::Error err = server->StartOnFreePort("127.0.0.1")) return err;
      return server->Wait();
    };
  } else {
    // An empty host together with the options' port.
    ctx->HTTP.Serve = [server](int port) { return server->ListenAndServe("", port); };
  }
  ctx->HTTP.Shutdown = [server](std::chrono::seconds timeout) {
    // The conversion is exact: a 5 s timeout becomes 5000 ms.
    return server->Shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  };

  // The cooldown reads the newest sample of sensor 1 on every call (0 while
  // it has none).
  autoCool->SetTempProvider([temps = ctx->Settings->Temperature] { return temps->Sensor1Data.GetLast().Temperature; });
  // Wired after ctx->Recorder is set and the client sets are in the context, so an auto-stop can
  // reach the "/updates" clients.
  WireAutoStop(**recorder, ctx);

  // Only the static-file step can fail here.
  if (helpers::Error err = RegisterRoutes(*server, *ctx, {counts, updates})) return err;

  // The port is asked of the server on each call, so a caller that reads it before the server
  // listens gets 0. The closure also keeps the server alive.
  return Application{ctx, [server] { return server->Port(); }};
}

void WireAutoStop(caching::HDF5Context& recorder, const std::shared_ptr<shared::AppContext>& ctx) {
  // A weak reference: the context owns the recorder, not the other way round.
  recorder.OnAutoStop = [weak = std::weak_ptr<shared::AppContext>(ctx)](const std::string& reason) {
    // If the context is already gone when the recorder stops, the message is dropped.
    if (auto c = weak.lock()) web::StreamData("stopRecording", rpc::Value::Of(StopRecordingParams{reason}), *c);
  };
}

}  // namespace app
