// The recorders under load (run in a Release build; figures are printed as
// counters, nothing fails on a time):
//  - Write() latency on the caller's thread while flushes run and while
//    another thread holds the HDF5 library for 200 ms at a time;
//  - 96 channels at integration size 1 (9,600 points/s) for 60 s: queue drops
//    and points in the file;
//  - Stop latency and peak RSS of the JSON export for 1 M and 16.7 M records;
//  - temperature history: rotation of 2 x 275,001 samples and the start-up
//    replay of 2 x 275,001 samples through the real sensor histories.
// Files go to a fresh directory under $TMPDIR (or /tmp), removed afterwards.

#include <benchmark/benchmark.h>
#include <hdf5.h>
#include <hdf5_hl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "caching/HDF5Context.hpp"
#include "caching/RecordingJSON.hpp"
#include "caching/TemperatureHDF5Context.hpp"
#include "hdf5util/Handle.hpp"
#include "hdf5util/Library.hpp"
#include "helpers/DropCounters.hpp"
#include "helpers/Log.hpp"
#include "shared/SensorData.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/recorder-bench-XXXXXX";
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "/tmp";
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& n) const { return path_ + "/" + n; }

 private:
  std::string path_;
};

// Log lines are counted, not written: the figures must not include the
// terminal.
struct QuietSink : helpers::LogSink {
  void WriteLine(std::string_view line) override {
    std::lock_guard lk(mu);
    if (line.find("temperature recorder: rotated file") != std::string_view::npos) rotatedAt = Clock::now();
    ++lines;
  }
  std::mutex mu;
  Clock::time_point rotatedAt{};
  std::size_t lines = 0;
};

std::shared_ptr<QuietSink> InstallSink() {
  auto s = std::make_shared<QuietSink>();
  helpers::SetLogSink(s);
  return s;
}

long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

// Resets the peak resident size so that VmHWM then shows the peak of what follows.
void ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

caching::RecordingStack Stack96() {
  caching::RecordingStack s;
  for (std::uint32_t r = 1; r <= 96; ++r)
    s[r] = {static_cast<std::uint8_t>((r - 1) / 12 + 1), static_cast<std::uint8_t>((r - 1) % 12 + 1)};
  return s;
}

std::vector<helpers::IntegratedData> Row96(std::uint32_t counts) {
  std::vector<helpers::IntegratedData> row;
  row.reserve(96);
  for (std::uint32_t r = 1; r <= 96; ++r) row.push_back({3, r, counts + r});
  return row;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Write() at 1 kHz for 10 s with a timer flush every 250 ms and the library
// held elsewhere for 200 ms every second.
void BM_WriteLatency(benchmark::State& state) {
  auto sink = InstallSink();
  BenchDir dir;
  caching::RecordingLimits limits;
  limits.FlushPeriod = 250ms;
  limits.MinFreeSpace = 0;
  auto rec = *caching::NewHDF5Recording(dir / "recording.h5", Stack96(), limits);
  std::vector<double> all, underLock, floor;
  std::atomic<bool> locked{false};
  const auto drops0 = helpers::Drops().RecordingQueueFull.load();
  for (auto _ : state) {
    rec->Start();
    std::atomic<bool> done{false};
    std::thread holder([&] {
      while (!done) {
        std::this_thread::sleep_for(800ms);
        std::lock_guard busy(hdf5util::LibraryMutex());
        locked = true;
        std::this_thread::sleep_for(200ms);
        locked = false;
      }
    });
    const auto start = Clock::now();
    auto next = start;
    for (std::uint32_t i = 0; Clock::now() - start < 10s; ++i) {
      auto row = Row96(i);
      const bool l = locked.load();
      const auto t0 = Clock::now();
      rec->Write(static_cast<std::int64_t>(i), std::move(row));
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      all.push_back(us);
      // The noise floor of this machine: two clock reads back to back.
      const auto c0 = Clock::now();
      floor.push_back(std::chrono::duration<double, std::micro>(Clock::now() - c0).count());
      if (l) underLock.push_back(us);
      next += 1ms;
      std::this_thread::sleep_until(next);
    }
    done = true;
    holder.join();
    rec->Stop();
  }
  state.counters["writes"] = static_cast<double>(all.size());
  state.counters["p50_us"] = Percentile(all, 0.50);
  state.counters["p99_us"] = Percentile(all, 0.99);
  state.counters["max_us"] = Percentile(all, 1.0);
  state.counters["floor_p99_us"] = Percentile(floor, 0.99);
  state.counters["floor_max_us"] = Percentile(floor, 1.0);
  state.counters["locked_writes"] = static_cast<double>(underLock.size());
  state.counters["locked_p99_us"] = Percentile(underLock, 0.99);
  state.counters["locked_max_us"] = Percentile(underLock, 1.0);
  state.counters["queueFull"] = static_cast<double>(helpers::Drops().RecordingQueueFull.load() - drops0);
  helpers::SetLogSink(nullptr);
}
BENCHMARK(BM_WriteLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 96 channels at integration size 1: one Write of 96 points every 10 ms for 60 s.
void BM_Sustained96(benchmark::State& state) {
  auto sink = InstallSink();
  BenchDir dir;
  const std::string path = dir / "recording.h5";
  auto rec = *caching::NewHDF5Recording(path, Stack96());
  const auto drops0 = helpers::Drops().RecordingQueueFull.load();
  std::uint32_t writes = 0;
  double stopMs = 0;
  for (auto _ : state) {
    rec->Start();
    const auto start = Clock::now();
    auto next = start;
    while (Clock::now() - start < 60s) {
      rec->Write(static_cast<std::int64_t>(writes) * 10, Row96(writes));
      ++writes;
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
    const auto t0 = Clock::now();
    rec->Stop();
    stopMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  hsize_t stored = 0;
  {
    hdf5util::Lock lock;
    hdf5util::File f(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
    for (std::uint32_t r = 1; r <= 96; ++r) {
      hdf5util::Group g(H5Gopen2(f.get(), std::to_string(r).c_str(), H5P_DEFAULT));
      hdf5util::Table t(H5PTopen(g.get(), "Data"));
      hsize_t n = 0;
      H5PTget_num_packets(t.get(), &n);
      stored += n;
    }
  }
  state.counters["points_written"] = static_cast<double>(writes) * 96;
  state.counters["points_in_file"] = static_cast<double>(stored);
  state.counters["queueFull"] = static_cast<double>(helpers::Drops().RecordingQueueFull.load() - drops0);
  state.counters["stop_ms"] = stopMs;
  helpers::SetLogSink(nullptr);
}
BENCHMARK(BM_Sustained96)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A recording of `records` points over 96 channels fed through Write, then
// Stop: its latency (final flush, JSON export, close) and the peak RSS while
// it runs.
void BM_StopWithExport(benchmark::State& state) {
  auto sink = InstallSink();
  BenchDir dir;
  const std::string path = dir / "recording.h5";
  const auto records = static_cast<std::uint64_t>(state.range(0));
  // 16.7 M records are about the size limit of a recording: raised here so
  // that Stop, not the limit, ends the recording (the export is the same).
  caching::RecordingLimits limits;
  limits.MaxFileSize = 1ull << 30;
  limits.MinFreeSpace = 0;
  auto rec = *caching::NewHDF5Recording(path, Stack96(), limits);
  constexpr std::uint32_t kPerWrite = 96 * 1000;
  double stopMs = 0;
  long baseKb = 0, peakKb = 0;
  const auto drops0 = helpers::Drops().RecordingQueueFull.load();
  for (auto _ : state) {
    rec->Start();
    std::uint64_t sent = 0;
    for (std::int64_t t = 0; sent < records; ++t) {
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kPerWrite, records - sent));
      std::vector<helpers::IntegratedData> item;
      item.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) item.push_back({3, i % 96 + 1, i});
      rec->Write(t * 10, std::move(item));
      sent += n;
      std::this_thread::sleep_for(20ms);  // lets the task keep up: the queue stays short
    }
    std::this_thread::sleep_for(5s);  // the task empties the queue into the file
    ::malloc_trim(0);                 // the feed's freed buffers are not the export's
    baseKb = StatusKb("VmRSS:");
    ResetPeak();
    const auto t0 = Clock::now();
    rec->Stop();
    stopMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    peakKb = StatusKb("VmHWM:");
  }
  struct stat st {};
  ::stat(caching::toJSONFile(path).c_str(), &st);
  const double jsonMb = static_cast<double>(st.st_size) / (1 << 20);
  state.counters["records"] = static_cast<double>(records);
  state.counters["stop_ms"] = stopMs;
  state.counters["json_MB"] = jsonMb;
  state.counters["export_MBps"] = jsonMb / (stopMs / 1000.0);
  state.counters["rss_before_MB"] = static_cast<double>(baseKb) / 1024;
  state.counters["rss_peak_MB"] = static_cast<double>(peakKb) / 1024;
  state.counters["queueFull"] = static_cast<double>(helpers::Drops().RecordingQueueFull.load() - drops0);
  helpers::SetLogSink(nullptr);
}
BENCHMARK(BM_StopWithExport)->Arg(1000000)->Arg(16700000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The JSON export alone (the core of Stop) of a recording file of `records`
// points over 96 channels written directly: time and peak RSS.
void BM_JSONExport(benchmark::State& state) {
  auto sink = InstallSink();
  BenchDir dir;
  const std::string path = dir / "recording.h5";
  const auto records = static_cast<std::uint64_t>(state.range(0));
  (void)caching::NewHDF5Recording(path, Stack96());
  hid_t file = -1;
  {
    hdf5util::Lock lock;
    file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    std::vector<caching::RecordingDataPoint> pts(records / 96 + 1);
    for (std::size_t i = 0; i < pts.size(); ++i)
      pts[i] = {1700000000000 + static_cast<std::int64_t>(i) * 10, static_cast<std::uint32_t>(i * 7)};
    for (std::uint32_t r = 1; r <= 96; ++r) {
      const std::size_t n = records / 96 + (r <= records % 96 ? 1 : 0);
      hdf5util::Group g(H5Gopen2(file, std::to_string(r).c_str(), H5P_DEFAULT));
      hdf5util::Table t(H5PTopen(g.get(), "Data"));
      H5PTappend(t.get(), n, pts.data());
    }
    H5Fflush(file, H5F_SCOPE_GLOBAL);
  }
  double ms = 0;
  long baseKb = 0, peakKb = 0;
  for (auto _ : state) {
    ::malloc_trim(0);
    baseKb = StatusKb("VmRSS:");
    ResetPeak();
    const auto t0 = Clock::now();
    caching::copy2json(file, path);
    ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    peakKb = StatusKb("VmHWM:");
  }
  {
    hdf5util::Lock lock;
    H5Fclose(file);
  }
  struct stat st {};
  ::stat(caching::toJSONFile(path).c_str(), &st);
  const double jsonMb = static_cast<double>(st.st_size) / (1 << 20);
  state.counters["records"] = static_cast<double>(records);
  state.counters["export_ms"] = ms;
  state.counters["json_MB"] = jsonMb;
  state.counters["export_MBps"] = jsonMb / (ms / 1000.0);
  state.counters["rss_before_MB"] = static_cast<double>(baseKb) / 1024;
  state.counters["rss_peak_MB"] = static_cast<double>(peakKb) / 1024;
  helpers::SetLogSink(nullptr);
}
BENCHMARK(BM_JSONExport)->Arg(1000000)->Arg(16700000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A history file with `n` samples per sensor, written directly.
void MakeHistory(const std::string& path, std::size_t n) {
  auto rec = caching::NewTemperatureRecorder(path);
  (void)rec;
  hdf5util::Lock lock;
  hdf5util::File f(H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT));
  std::vector<caching::TemperatureDataPoint> pts(n);
  for (std::size_t i = 0; i < n; ++i)
    pts[i] = {1.7e9 + static_cast<double>(i), 1.6, 3.0 + 1e-6 * static_cast<double>(i)};
  for (const char* g : {"1", "2"}) {
    hdf5util::Group grp(H5Gopen2(f.get(), g, H5P_DEFAULT));
    hdf5util::Table t(H5PTopen(grp.get(), "Data"));
    H5PTappend(t.get(), pts.size(), pts.data());
  }
}

void BM_TemperatureReplay(benchmark::State& state) {
  BenchDir dir;
  const std::string path = dir / "temperature.h5";
  MakeHistory(path, 275001);
  auto rec = *caching::NewTemperatureRecorder(path);
  std::size_t n = 0;
  for (auto _ : state) {
    shared::SensorData s1, s2;
    n = 0;
    const helpers::Error err = rec->LoadHistory([&](std::uint8_t id, double t, double v, double k) {
      ++n;
      if (id == 1) s1.AddRaw(t, v, k);
      if (id == 2) s2.AddRaw(t, v, k);
    });
    if (err) state.SkipWithError(err.Text().c_str());
  }
  state.counters["samples"] = static_cast<double>(n);
}
BENCHMARK(BM_TemperatureReplay)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TemperatureRotation(benchmark::State& state) {
  auto sink = InstallSink();
  BenchDir dir;
  const std::string path = dir / "temperature.h5";
  MakeHistory(path, 275001);
  caching::TemperatureLimits limits;
  limits.FlushPeriod = 1ms;
  auto rec = *caching::NewTemperatureRecorder(path, limits);
  double ms = 0;
  for (auto _ : state) {
    rec->Start();
    const auto t0 = Clock::now();
    rec->Write(1, 2e9, 1.6, 3.0);  // the next flush finds 275,002 records
    for (;;) {
      {
        std::lock_guard lk(sink->mu);
        if (sink->rotatedAt != Clock::time_point{}) {
          ms = std::chrono::duration<double, std::milli>(sink->rotatedAt - t0).count();
          break;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    rec->Stop();
  }
  state.counters["rotation_ms"] = ms;
  helpers::SetLogSink(nullptr);
}
BENCHMARK(BM_TemperatureRotation)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
