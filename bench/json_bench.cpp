// Cost of the JSON layer on a settings-sized document: 100 records of 20
// members each (32-bit floats, integers, texts), written compact and
// tab-indented, then parsed and decoded back into the records.

#include "helpers/Json.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>

namespace json = helpers::json;

namespace {

// There are 20 members: two 8-bit ids, one 32-bit integer, 15 floats and two texts. These make up
// the settings-sized record the header describes.
struct Record {
  std::uint8_t mcuId = 0;
  std::uint8_t cuId = 0;
  std::int32_t prescale = 0;
  float triggerV = 0, triggerOffset = 0, triggerGain = 0, latchV = 0, latchFLow = 0, latchFHigh = 0;
  float unlatchT = 0, resistorBias = 0, resistorCryo = 0, resistorSeries = 0, resistorParallel = 0;
  float biasV = 0, biasVStart = 0, biasVStop = 0, biasVStep = 0;
  std::string pgaGain;
  std::string name;
};

// The member names written here are the same names Decode reads back, so the indented text
// round-trips in BM_ParseAndDecode.
void WriteValue(json::Writer& w, const Record& r) {
  w.BeginObject();
  w.Member("mcuId", r.mcuId);
  w.Member("cuId", r.cuId);
  w.Member("prescale", r.prescale);
  w.Member("triggerV", r.triggerV);
  w.Member("triggerOffset", r.triggerOffset);
  w.Member("triggerGain", r.triggerGain);
  w.Member("latchV", r.latchV);
  w.Member("latchFLow", r.latchFLow);
  w.Member("latchFHigh", r.latchFHigh);
  w.Member("unlatchT", r.unlatchT);
  w.Member("resistorBias", r.resistorBias);
  w.Member("resistorCryo", r.resistorCryo);
  w.Member("resistorSeries", r.resistorSeries);
  w.Member("resistorParallel", r.resistorParallel);
  w.Member("biasV", r.biasV);
  w.Member("biasVStart", r.biasVStart);
  w.Member("biasVStop", r.biasVStop);
  w.Member("biasVStep", r.biasVStep);
  w.Member("pgaGain", r.pgaGain);
  w.Member("name", r.name);
  w.EndObject();
}

// None of the chained Gets is checked on its own. Err() at the end reports the outcome of all of
// them at once.
helpers::Error Decode(const json::Value& v, Record& r) {
  json::ObjectReader rd(v, "Record");
  rd.Get("mcuId", r.mcuId).Get("cuId", r.cuId).Get("prescale", r.prescale);
  rd.Get("triggerV", r.triggerV).Get("triggerOffset", r.triggerOffset).Get("triggerGain", r.triggerGain);
  rd.Get("latchV", r.latchV).Get("latchFLow", r.latchFLow).Get("latchFHigh", r.latchFHigh);
  rd.Get("unlatchT", r.unlatchT).Get("resistorBias", r.resistorBias).Get("resistorCryo", r.resistorCryo);
  rd.Get("resistorSeries", r.resistorSeries).Get("resistorParallel", r.resistorParallel);
  rd.Get("biasV", r.biasV).Get("biasVStart", r.biasVStart).Get("biasVStop", r.biasVStop);
  rd.Get("biasVStep", r.biasVStep).Get("pgaGain", r.pgaGain).Get("name", r.name);
  return rd.Err();
}

// Values vary with i so the 100 records are not identical text. For i = 100: mcuId 12, cuId 4,
// prescale 3700. The floats range from about 1e-7 to 1e21, so both small and very large magnitudes
// are formatted. Keys 1..100 are distinct, so the map holds all 100 records.
std::map<std::uint32_t, Record> MakeRecords() {
  std::map<std::uint32_t, Record> m;
  for (std::uint32_t i = 1; i <= 100; ++i) {
    Record r;
    const float f = static_cast<float>(i);
    r.mcuId = static_cast<std::uint8_t>(i / 8);
    r.cuId = static_cast<std::uint8_t>(i % 8);
    r.prescale = static_cast<std::int32_t>(i * 37);
    r.triggerV = 0.1f * f;
    r.triggerOffset = -0.013f * f;
    r.triggerGain = 1.5f + f / 7.0f;
    r.latchV = 0.25f;
    r.latchFLow = 1e-7f * f;
    r.latchFHigh = 3.3e6f + f;
    r.unlatchT = 1e-3f / f;
    r.resistorBias = 100000.0f;
    r.resistorCryo = 49.9f;
    r.resistorSeries = 1e3f + f;
    r.resistorParallel = 1e21f;
    r.biasV = 1.4306152e-06f * f;
    r.biasVStart = 0.0f;
    r.biasVStop = 2.5f / f;
    r.biasVStep = 0.01f;
    // Appended piecewise: GCC 12 warns falsely (-Wrestrict) on chained + at -O3.
    r.pgaGain = "x";
    r.pgaGain += std::to_string(i % 4);
    r.name = "channel <";
    r.name += std::to_string(i);
    r.name += "> & co";
    m.emplace(i, r);
  }
  return m;
}

void BM_WriteCompact(benchmark::State& state) {
  const auto records = MakeRecords();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = json::Encode(records);
    // The output is measured on every iteration and summed, so the bytes-per-second figure
    // reflects the real encoded size.
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteCompact);

void BM_WriteIndented(benchmark::State& state) {
  const auto records = MakeRecords();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The second argument selects the tab-indented form, so this text is larger than the compact
    // one.
    auto out = json::Encode(records, true);
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteIndented);

void BM_Parse(benchmark::State& state) {
  // The text is encoded once before the loop, so only parsing is timed.
  const std::string text = *json::Encode(MakeRecords(), true);
  for (auto _ : state) {
    auto v = json::Parse(text);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  // Throughput is the input text size multiplied by the number of iterations.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse);

void BM_ParseAndDecode(benchmark::State& state) {
  const std::string text = *json::Encode(MakeRecords(), true);
  for (auto _ : state) {
    // A fresh map on each iteration means the cost of building the records is measured along with
    // parsing.
    std::map<std::uint32_t, Record> records;
    // A non-empty error converts to true, which marks the benchmark as failed rather than timing a
    // decode that did not work.
    if (json::DecodeText(text, records)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAndDecode);

}  // namespace
