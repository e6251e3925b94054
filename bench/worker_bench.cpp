// CPU cost of one board record through a channel worker: the settings
// comparison with an exact echo (the common case) followed by the count
// integration, at the default integration size of 100 sequences. A second
// case adds IV collection as during a sweep.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "datastream/CompareDataToConfig.hpp"
#include "datastream/Worker.hpp"

namespace {

types::UDPChannelUnitRcv Echo(const shared::LoadedChannelUnit& c) {
  types::UDPChannelUnitRcv r = types::EchoSettings(shared::ToUpdateMessage(c));
  r.Counts = 1234;
  r.MonitorV = 0.25f;
  return r;
}

void BM_IntegrateAndCompare(benchmark::State& state) {
  auto channel = std::make_shared<shared::ChannelUnit>(1, 1);
  datastream::WorkerData w(channel);
  helpers::Outbox<helpers::IntegratedData> out(1 << 20);
  const shared::LoadedChannelUnit snapshot = channel->Load();
  types::UDPChannelUnitRcv r = Echo(snapshot);
  std::uint32_t seq = 1;
  for (auto _ : state) {
    r.Sequence = seq++;
    auto cmp = datastream::CompareDataToConfig(snapshot, r);
    benchmark::DoNotOptimize(cmp);
    w.IntegrateData(r, 100, out);
    if ((seq & 0xFFFF) == 0) {
      state.PauseTiming();
      while (out.TryRecv()) {
      }
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IntegrateAndCompare);

// As the CU link handles a record: snapshot of the settings under the
// channel's lock, comparison, integration.
void BM_LoadCompareIntegrate(benchmark::State& state) {
  auto channel = std::make_shared<shared::ChannelUnit>(1, 1);
  datastream::WorkerData w(channel);
  helpers::Outbox<helpers::IntegratedData> out(1 << 20);
  types::UDPChannelUnitRcv r = Echo(channel->Load());
  std::uint32_t seq = 1;
  for (auto _ : state) {
    r.Sequence = seq++;
    const shared::LoadedChannelUnit snapshot = w.GetConfig().Load();
    auto cmp = datastream::CompareDataToConfig(snapshot, r);
    benchmark::DoNotOptimize(cmp);
    w.IntegrateData(r, 100, out);
    if ((seq & 0xFFFF) == 0) {
      state.PauseTiming();
      while (out.TryRecv()) {
      }
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadCompareIntegrate);

// During a sweep: the board reports status 2 and a bias that steps every
// 10 records; each step emits one IV point.
void BM_IntegrateCompareDuringSweep(benchmark::State& state) {
  auto channel = std::make_shared<shared::ChannelUnit>(1, 1);
  channel->StartDelayedIV(0.0f, 1e-5f, 1e-7f, 100);
  datastream::WorkerData w(channel);
  helpers::Outbox<helpers::IntegratedData> out(1 << 20);
  helpers::Chan<helpers::IVData> iv(1 << 20);
  const shared::LoadedChannelUnit snapshot = channel->Load();
  types::UDPChannelUnitRcv r = Echo(snapshot);
  r.Status = 2;
  std::uint32_t seq = 1;
  for (auto _ : state) {
    r.Sequence = seq++;
    r.BiasV = -0.001f * static_cast<float>((seq / 10) % 100);
    auto cmp = datastream::CompareDataToConfig(snapshot, r);
    benchmark::DoNotOptimize(cmp);
    w.IntegrateData(r, 100, out);
    w.ProcessIV(r, iv, w.GetStates().IvRunning, false);
    if ((seq & 0xFFFF) == 0) {
      state.PauseTiming();
      while (out.TryRecv()) {
      }
      while (iv.TryRecv()) {
      }
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IntegrateCompareDuringSweep);

}  // namespace
