#include "datastream/Worker.hpp"

#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "helpers/DropCounters.hpp"
#include "helpers/Log.hpp"

namespace datastream {

namespace {

constexpr auto kRateLimitPeriod = std::chrono::seconds(1);

// The voltages of a record that end up in an IV point.
bool IVVoltagesFinite(const types::UDPChannelUnitRcv& r) {
  return std::isfinite(r.BiasV) && std::isfinite(r.MonitorV) && std::isfinite(r.BiasVStart) &&
         std::isfinite(r.BiasVStop) && std::isfinite(r.BiasVStep);
}

bool PointFinite(const helpers::IVData& p) {
  return std::isfinite(p.MonitorV) && std::isfinite(p.BiasI) && std::isfinite(p.BiasIStart) &&
         std::isfinite(p.BiasIStop) && std::isfinite(p.BiasIStep);
}

// A current is reported as its magnitude.
float Magnitude(float v) { return v < 0.0f ? -v : v; }

}  // namespace

WorkerData::WorkerData(std::shared_ptr<shared::ChannelUnit> config, helpers::Ticker::Clock clock)
    : McuId(config->GetID().first),
      CuId(config->GetID().second),
      Rank(shared::Rank(McuId, CuId)),
      config_(std::move(config)),
      rateLimiter_(kRateLimitPeriod, clock),
      errorLog_(std::move(clock)) {}

void WorkerData::FullReset(std::uint32_t sequence) {
  Window.Start = sequence;
  MainBuffer.Reset();
  States.Sequence.store(sequence, std::memory_order_relaxed);
  IVBuffer.Reset();
  States.IvRunning.store(false, std::memory_order_relaxed);
}

shared::ChannelUnit& WorkerData::GetConfig() { return *config_; }

helpers::IntegratedData WorkerData::GetDataIntergratedData(std::uint8_t status) {
  return {status, Rank, MainBuffer.Counts.load(std::memory_order_relaxed),
          MainBuffer.Length.load(std::memory_order_relaxed)};
}

helpers::IVData WorkerData::GetDataIntergratedIVData() { return ivPoint(config_->ConvertFactor()); }

helpers::IVData WorkerData::ivPoint(float r) const {
  helpers::IVData p;
  p.BiasI = Magnitude(IVBuffer.BiasV.Load() / r);
  p.BiasIStart = Magnitude(IVBuffer.BiasVStart.Load() / r);
  p.BiasIStop = Magnitude(IVBuffer.BiasVStop.Load() / r);
  p.BiasIStep = Magnitude(IVBuffer.BiasVStep.Load() / r);
  const bool inverted = IVBuffer.Inverted.load(std::memory_order_relaxed);
  const std::uint32_t length = IVBuffer.Length.load(std::memory_order_relaxed);
  // An empty step has no mean; it is reported as 0 rather than 0/0.
  float mean = length == 0 ? 0.0f : IVBuffer.MonitorV.Load() / static_cast<float>(length);
  if (inverted) mean = -mean;
  p.MonitorV = mean;
  p.ID = States.ID.load(std::memory_order_relaxed);
  p.Inverted = inverted;
  p.Rank = Rank;
  p.Counts = IVBuffer.Counts.load(std::memory_order_relaxed);
  p.IntSize = IVBuffer.IntSize.load(std::memory_order_relaxed);
  return p;
}

std::pair<std::uint8_t, std::uint8_t> WorkerData::GetIDs() { return {McuId, CuId}; }

helpers::Ticker& WorkerData::GetRateLimiter() { return rateLimiter_; }

shared::WorkerStates& WorkerData::GetStates() { return States; }

void WorkerData::HandleErrors(std::uint8_t e) {
  if (e == 0) return;
  errorLog_.Log(helpers::LogLevel::Error, "Channel MCU:" + std::to_string(McuId) + " CU:" + std::to_string(CuId) +
                                              " has error status: " + std::to_string(e));
}

void WorkerData::HandleFirmwareVersion(const types::UDPChannelUnitRcv& r) {
  const auto [major, minor] = config_->GetFirmware();
  if (major != r.Major || minor != r.Minor) config_->SetFirmware(r.Major, r.Minor);
}

void WorkerData::IntegrateData(const types::UDPChannelUnitRcv& r, std::uint32_t size,
                               helpers::Outbox<helpers::IntegratedData>& out) {
  if (size == 0) size = 1;  // never a division by zero
  const std::uint32_t s = r.Sequence;
  std::optional<helpers::IntegratedData> closed;
  const std::uint32_t last = States.Sequence.load(std::memory_order_relaxed);
  if (s == last) return;  // already integrated, or the sequence of the last reset
  // Unsigned 32-bit arithmetic: the next multiple of `size` above Start.
  const std::uint32_t end = (Window.Start - Window.Start % size) + size;
  if (s < end) {
    if (last > s) MainBuffer.Reset();  // went back within the window: start it over
  } else {
    // A window no record went into (the one a reset opened at its own
    // sequence, whose records are not counted) has no counts to report:
    // emitting it would show zeros the boards never sent.
    if (MainBuffer.Length.load(std::memory_order_relaxed) > 0) closed = GetDataIntergratedData(r.Status);
    Window.Start = s;
    MainBuffer.Reset();
  }
  States.Sequence.store(s, std::memory_order_relaxed);
  MainBuffer.Add(r.Counts);
  // The state goes on as if the window had been delivered.
  if (closed && out.TrySend(*closed) == helpers::ChanStatus::Full) {
    errorLog_.Log(helpers::LogLevel::Warn, "IntegratedData channel is full. The send operation was skipped.");
    helpers::Drops().IntegratedDataChannelFull.fetch_add(1, std::memory_order_relaxed);
  }
}

void WorkerData::emitIV(helpers::Chan<helpers::IVData>& out) {
  const helpers::IVData p = ivPoint(config_->ConvertFactor());
  if (!PointFinite(p)) {
    errorLog_.Log(helpers::LogLevel::Warn, "IV point of channel " + std::to_string(McuId) + " " + std::to_string(CuId) +
                                               " is not finite. The point was dropped.");
    return;
  }
  if (out.TrySend(p) == helpers::ChanStatus::Full) {
    errorLog_.Log(helpers::LogLevel::Warn, "IV channel is full. The send operation was skipped.");
    helpers::Drops().IvChannelFull.fetch_add(1, std::memory_order_relaxed);
  }
}

void WorkerData::ProcessIV(const types::UDPChannelUnitRcv& r, helpers::Chan<helpers::IVData>& out, bool running,
                           bool ended) {
  const bool usable = IVVoltagesFinite(r);
  if (!running) {
    if (!usable) return;  // the next usable record starts the sweep
    States.IvRunning.store(true, std::memory_order_relaxed);
    IVBuffer.Reset();
    IVBuffer.SetIVSettings(config_->IsInverted(), r.BiasVStart, r.BiasVStop, r.BiasVStep);
    IVBuffer.SetBiasV(r.BiasV);
    IVBuffer.SetIntSize(r.BiasSweepT);
    IVBuffer.Add(r.Counts, r.MonitorV);
    return;
  }
  if (!usable && !ended) return;
  // A NaN counts as a different bias (the comparison is false).
  if (IVBuffer.Length.load(std::memory_order_relaxed) > 0 && (ended || !(r.BiasV == IVBuffer.BiasV.Load()))) {
    emitIV(out);
    IVBuffer.Reset();
    if (!usable) return;
    IVBuffer.SetBiasV(r.BiasV);
    IVBuffer.SetIntSize(r.BiasSweepT);
  }
  if (!usable) return;
  IVBuffer.Add(r.Counts, r.MonitorV);
}

}  // namespace datastream
