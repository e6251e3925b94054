#include "datastream/MCUProxy.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "helpers/DropCounters.hpp"
#include "helpers/Json.hpp"
#include "helpers/Log.hpp"
#include "helpers/LogLimiter.hpp"
#include "helpers/SafeGo.hpp"
#include "helpers/Say.hpp"
#include "helpers/Sleep.hpp"
#include "rpc/Stream.hpp"
#include "rpc/Value.hpp"
#include "shared/ChannelUnit.hpp"
#include "shared/FrameSink.hpp"
#include "shared/MicroControllerUnit.hpp"
#include "shared/Settings.hpp"
#include "shared/TemperatureSettings.hpp"
#include "shared/TemperatureWriter.hpp"
#include "types/McuCommand.hpp"

namespace datastream {

namespace {

using namespace std::chrono_literals;

// The first tick of a periodic ticker strictly after `now`, given the tick
// that fell due at or before it. Ticks missed meanwhile are dropped.
std::chrono::nanoseconds NextTick(std::chrono::nanoseconds due, std::chrono::nanoseconds now,
                                  std::chrono::nanoseconds period) {
  return due + period * ((now - due) / period + 1);
}

constexpr int kReadErrorPauseMs = 10;
constexpr std::uint8_t kTemperatureRack = 1;  // the rack whose board reads the temperature sensors

}  // namespace

// ---------------------------------------------------------------- tasks

struct MCUProxy::Run {
  udp::MCUUDPServer* server = nullptr;  // owned by the link; outlives the tasks
  std::shared_ptr<shared::Settings> settings;
  std::shared_ptr<shared::TemperatureWriter> recorder;
  std::shared_ptr<shared::FrameSink> updates;
  MCUProxyChannels channels;
  std::shared_ptr<helpers::Notifier> wake;  // raised by every record handed to the handler
  std::shared_ptr<helpers::Clock> clock;
  std::chrono::nanoseconds updatePeriod{};
  std::chrono::nanoseconds timeoutPeriod{};
  // Ticker deadlines; the handler's own after Start.
  std::chrono::nanoseconds nextUpdate{};
  std::chrono::nanoseconds nextTimeout{};

  bool knows(std::uint8_t id) const { return settings && settings->Mcus.Get(id) != nullptr; }
};

MCUProxy::MCUProxy(std::string port, std::string host, MCUProxyOptions options)
    : port_(std::move(port)), host_(std::move(host)), options_(std::move(options)) {}

MCUProxy::~MCUProxy() {
  bool running = false;
  {
    std::lock_guard lk(mu_);
    running = started_ && !closing_;
  }
  if (running) (void)Close();  // cannot fail while running; a destructor has nobody to tell
  wg_->Wait();
}

std::shared_ptr<MCUProxy> NewMCUProxy(std::string port, std::string host, MCUProxyOptions options) {
  return std::make_shared<MCUProxy>(std::move(port), std::move(host), std::move(options));
}

std::uint16_t MCUProxy::LocalPort() const {
  std::lock_guard lk(mu_);
  return server_ ? server_->Server().LocalPort() : 0;
}

void MCUProxy::startTimers(Run& run) {
  const auto now = run.clock->Now();
  run.nextUpdate = now + run.updatePeriod;
  run.nextTimeout = now + run.timeoutPeriod;
}

helpers::Error MCUProxy::Start(const shared::MCUProxyParts& parts) {
  std::lock_guard lk(mu_);
  if (started_) return helpers::Error("proxy already running");

  auto server = udp::NewMCUUDPCServer(port_, host_);
  if (!server) return helpers::Error("failed to start UDP server", server.Err());

  auto run = std::make_shared<Run>();
  run->settings = parts.Settings;
  run->recorder = parts.TemperatureRecorder;
  run->updates = parts.Updates;
  run->clock = options_.Clock ? options_.Clock : helpers::SystemClock();
  run->updatePeriod = std::max(options_.UpdatePeriod, std::chrono::nanoseconds(1));
  run->timeoutPeriod = std::max(options_.TimeoutPeriod, std::chrono::nanoseconds(1));

  const std::size_t n = run->settings ? run->settings->Mcus.Size() : 0;
  run->channels.Proxy = std::make_shared<helpers::Chan<types::UDPMicrocontrollerRcv>>(n + 10);
  run->channels.Temperature = std::make_shared<helpers::Chan<dto::TemperatureStreamParams>>(n + 10);
  run->channels.PLL = std::make_shared<helpers::Chan<PLLDATA>>(10 * n);
  run->channels.Status = std::make_shared<helpers::Chan<STATUSDATA>>(10 * n);
  run->wake = std::make_shared<helpers::Notifier>();
  run->channels.Proxy->Subscribe(run->wake);

  server_ = std::move(*server);
  run->server = server_.get();
  run_ = run;
  cancel_ = std::stop_source();
  startTimers(*run);

  const std::stop_token stop = cancel_.get_token();
  wg_->Go("mcu-proxy.runProxy", [this, run, stop] { runProxy(run, stop); });
  wg_->Go("mcu-proxy.runHandler", [this, run, stop] { runHandler(run, stop); });

  started_ = true;
  helpers::Say("MCU Proxy started port " + port_);
  return {};
}

helpers::Error MCUProxy::Close() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lk(mu_);
    if (!started_ || closing_) return helpers::Error("proxy not running");
    closing_ = true;
    cancel_.request_stop();
    // Wakes the reader; the descriptor stays open until the tasks are gone,
    // so nothing can reach a descriptor number the system hands out again.
    server_->Server().Shutdown();
    run = run_;
  }

  wg_->Wait();
  run->channels.Proxy->Close();
  run->channels.Temperature->Close();
  run->channels.PLL->Close();
  run->channels.Status->Close();

  {
    std::lock_guard lk(mu_);
    server_->Server().Close();
    server_.reset();
    run_.reset();
    started_ = false;
    closing_ = false;
  }
  helpers::LogInfo("MCU Proxy closed gracefully");
  return {};
}

helpers::Error MCUProxy::SetStatus(std::uint8_t id, std::uint8_t command) {
  std::lock_guard lk(mu_);
  if (!server_) return helpers::Error("udp server not initialized");
  return server_->SetStatus(id, command);
}

helpers::Result<bool> MCUProxy::TrySetStatus(std::uint8_t id, std::uint8_t command) {
  std::lock_guard lk(mu_);
  if (!server_) return helpers::Error("udp server not initialized");
  return server_->TrySetStatus(id, command);
}

helpers::Error MCUProxy::SetStatusALL(std::uint8_t command) {
  std::lock_guard lk(mu_);
  if (!server_) return helpers::Error("udp server not initialized");
  return server_->SetStatusALL(command);
}

void MCUProxy::runProxy(const std::shared_ptr<Run>& run, std::stop_token stop) {
  udp::UDPServer& sock = run->server->Server();
  std::set<std::uint8_t> reportedUnknown;  // racks already warned about
  // Any host can send datagrams of the wrong size as fast as the network
  // carries them: the reader's lines are repeated at most once a second.
  helpers::LogLimiter sizeLog([clock = run->clock] { return clock->Now(); });
  for (;;) {
    std::uint8_t buf[types::UDPMicrocontrollerRcv::Size] = {};
    udp::Addr from;
    auto got = sock.ReadFrom(buf, sizeof buf, from);
    if (!got) {
      if (stop.stop_requested()) return;
      sizeLog.Log(helpers::LogLevel::Error, "MCU UDP read error", {{"error", got.Err().Text()}});
      helpers::Drops().McuUdpReadErrors.fetch_add(1, std::memory_order_relaxed);
      (void)helpers::SleepFor(std::chrono::milliseconds(kReadErrorPauseMs), stop);
      continue;
    }
    const std::size_t len = *got;
    if (len < types::UDPMicrocontrollerRcv::MinSize || len > types::UDPMicrocontrollerRcv::Size) {
      sizeLog.Log(helpers::LogLevel::Warn, "Unexpected packet size",
                  {{"got", len}, {"expected", types::UDPMicrocontrollerRcv::Size}});
      continue;
    }
    // Only racks of the model are served: a stray sender must not take a
    // place in the address registry, where commands would follow it. Rack 1
    // carries the temperature sensors, which count whether or not rack 1
    // holds channels of the model: its records go on to the handler (whose
    // rack steps skip a rack the model lacks) without being learned.
    const std::uint8_t id = buf[0];
    if (!run->knows(id)) {
      const bool temperaturesOnly = id == kTemperatureRack;
      if (reportedUnknown.insert(id).second) {
        const char* what = temperaturesOnly ? "MCU datagram from a rack that is not configured: temperatures only"
                                            : "MCU datagram from a rack that is not configured ignored";
        helpers::LogWarn(what, {{"mcuID", static_cast<int>(id)}, {"from", from.ToString()}});
      }
      if (!temperaturesOnly) continue;
    } else {
      sock.RegisterAddr(id, from);
    }
    const auto status = run->channels.Proxy->Send(types::UDPMicrocontrollerRcv::Decode(buf, len), stop);
    if (status != helpers::ChanStatus::Ok) return;
  }
}

void MCUProxy::runHandler(const std::shared_ptr<Run>& run, std::stop_token stop) {
  helpers::Clock& clock = *run->clock;
  auto& proxy = *run->channels.Proxy;
  for (;;) {
    // Read before looking, so that a record or a clock step that arrives
    // after the look still ends the wait below.
    const std::uint64_t seen = run->wake->Generation();
    if (stop.stop_requested()) return;

    const auto now = clock.Now();
    if (now >= run->nextTimeout) {
      if (run->settings) {
        for (const auto& [id, mcu] : run->settings->Mcus.All()) {
          if (mcu->GetStatus() != types::mcucmd::Off) {
            helpers::LogWarn("MCU Heartbeat Timeout", {{"mcuID", static_cast<int>(id)}});
          }
        }
      }
      run->nextTimeout = NextTick(run->nextTimeout, now, run->timeoutPeriod);
    }
    if (now >= run->nextUpdate) {
      processBatchUpdates(*run);
      run->nextUpdate = NextTick(run->nextUpdate, now, run->updatePeriod);
    }

    if (auto rec = proxy.TryRecv()) {
      run->nextTimeout = clock.Now() + run->timeoutPeriod;
      processRecord(*run, *rec);
      continue;
    }
    if (proxy.Closed()) return;
    clock.WaitUntil(std::min(run->nextUpdate, run->nextTimeout), *run->wake, seen, stop);
  }
}

void MCUProxy::processRecord(Run& run, const types::UDPMicrocontrollerRcv& r) {
  if (!run.settings) return;
  shared::Settings& s = *run.settings;
  if (auto mcu = s.Mcus.Get(r.McuId)) mcu->SetFirmware(r.Major, r.Minor);
  HandleStatusMcu(r, s.Mcus, s.Channels, *run.channels.Status);
  HandlePLLMCU(r, s.Mcus, *run.channels.PLL);
  if (r.McuId == kTemperatureRack && s.Temperature) {
    const double t = static_cast<double>(run.clock->UnixMillis()) * 0.001;
    HandleTemperature(r, *s.Temperature, run.recorder.get(), *run.channels.Temperature, t);
  }
}

void MCUProxy::processBatchUpdates(Run& run) {
  auto& temps = *run.channels.Temperature;
  auto& plls = *run.channels.PLL;
  auto& statuses = *run.channels.Status;
  // Only this task takes from the three queues, so each holds at least the
  // counted items when they are taken.
  const std::size_t nt = temps.Size();
  const std::size_t np = plls.Size();
  const std::size_t ns = statuses.Size();
  if (nt == 0 && np == 0 && ns == 0) return;

  dto::TemperatureStream params;
  if (nt > 0) {
    std::vector<dto::TemperatureStreamParams> list;
    list.reserve(nt);
    for (std::size_t i = 0; i < nt; ++i) {
      if (auto item = temps.TryRecv()) list.push_back(std::move(*item));
    }
    params.Temperatutes = std::move(list);
  }
  if (np > 0) {
    std::map<std::uint8_t, bool> m;
    for (std::size_t i = 0; i < np; ++i) {
      if (auto item = plls.TryRecv()) m[item->ID] = item->Locked;
    }
    params.PLL = std::move(m);
  }
  if (ns > 0) {
    std::map<std::uint8_t, std::uint8_t> m;
    for (std::size_t i = 0; i < ns; ++i) {
      if (auto item = statuses.TryRecv()) m[item->ID] = item->Status;
    }
    params.Status = std::move(m);
  }

  const rpc::Stream note{"2.0", "updateMCUs", rpc::Value::Of(std::move(params))};
  auto text = helpers::json::Encode(note);
  if (!text) {
    helpers::LimitedError("failed to encode updateMCUs", {{"error", text.Err().Text()}});
    return;
  }
  if (run.updates) run.updates->SendAll(std::move(*text));
}

// ---------------------------------------------------------------- record steps

void HandleStatusMcu(const types::UDPMicrocontrollerRcv& r, const shared::MicroControllerUnits& mcus,
                     const shared::Channels& channels, helpers::Chan<STATUSDATA>& out) {
  const auto mcu = mcus.Get(r.McuId);
  if (!mcu || mcu->GetStatus() == r.Status) return;
  mcu->SetStatus(r.Status);
  if (r.Status == types::mcucmd::Off || r.Status == types::mcucmd::Normal) {
    const bool powered = r.Status == types::mcucmd::Normal;
    for (const auto& [rank, channel] : channels.All()) {
      if (channel->GetID().first == r.McuId) channel->SetPowered(powered);
    }
  }
  if (out.TrySend(STATUSDATA{r.McuId, r.Status}) == helpers::ChanStatus::Full) {
    helpers::LimitedWarn("MCU Status Channel is full. The update operation was skipped.");
    helpers::Drops().StatusChannelFull.fetch_add(1, std::memory_order_relaxed);
  }
}

void HandlePLLMCU(const types::UDPMicrocontrollerRcv& r, const shared::MicroControllerUnits& mcus,
                  helpers::Chan<PLLDATA>& out) {
  const auto mcu = mcus.Get(r.McuId);
  if (!mcu || mcu->IsPLLLocked() == r.PllLock) return;
  mcu->SetPLLLocked(r.PllLock);
  if (out.TrySend(PLLDATA{r.McuId, r.PllLock}) == helpers::ChanStatus::Full) {
    helpers::LimitedWarn("PLL Channel is full. The update operation was skipped.");
    helpers::Drops().PllChannelFull.fetch_add(1, std::memory_order_relaxed);
  }
}

namespace {

// Converts one sensor's voltage into its history and returns the stored
// sample, or nothing (after a Warn line) when it cannot be stored.
std::optional<dto::TemperatureStreamSensorData> AddSample(int sensor, float raw, shared::SensorData& data, double t) {
  const double voltage = static_cast<double>(raw);
  // A board that sends NaN or an infinity must not reach the calibration or
  // the history, and would make every later notification unwritable.
  if (!std::isfinite(voltage)) {
    helpers::LimitedWarn("MCU temperature voltage is not a finite number", {{"sensor", sensor}, {"voltage", voltage}});
    return std::nullopt;
  }
  if (helpers::Error err = data.Add(t, voltage)) {
    helpers::LogLimiter::Shared().LogKeyed("temperature sample", helpers::LogLevel::Warn, err.Text());
    return std::nullopt;
  }
  const auto last = data.GetLast();
  // The history may have been emptied in between ("setSettings"); a sample
  // that is not ours is not passed on.
  if (last.Time != t || !std::isfinite(last.Temperature)) return std::nullopt;
  return dto::TemperatureStreamSensorData{last.Temperature, last.Voltage};
}

}  // namespace

void HandleTemperature(const types::UDPMicrocontrollerRcv& r, shared::TemperatureSettings& temps,
                       shared::TemperatureWriter* recorder, helpers::Chan<dto::TemperatureStreamParams>& out,
                       double unixSeconds) {
  dto::TemperatureStreamParams item;
  item.Time = unixSeconds;

  item.Temp1 = AddSample(1, r.Temp1, temps.Sensor1Data, unixSeconds);
  if (!item.Temp1) return;
  if (recorder) recorder->Write(1, unixSeconds, item.Temp1->Voltage, item.Temp1->Temperature);

  if (temps.IsSecondSensorEnabled()) {
    item.Temp2 = AddSample(2, r.Temp2, temps.Sensor2Data, unixSeconds);
    if (!item.Temp2) return;
    if (recorder) recorder->Write(2, unixSeconds, item.Temp2->Voltage, item.Temp2->Temperature);
  }

  if (out.TrySend(std::move(item)) == helpers::ChanStatus::Full) {
    helpers::LimitedWarn("Temperature Channel is full. The update operation was skipped.");
    helpers::Drops().TemperatureChannelFull.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace datastream
