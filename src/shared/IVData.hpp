#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "helpers/Error.hpp"
#include "helpers/IVData.hpp"
#include "helpers/Json.hpp"

namespace shared {

// One IV point: bias current (A), mean monitor voltage (V) and counts of a step.
struct IVDataEntry {
  float BiasI = 0;
  float MonitorV = 0;
  std::uint32_t Counts = 0;
};

// The JSON form of one channel's latest sweep. IntSize is the time per step
// in milliseconds.
struct IVDataChannelRequest {
  std::vector<IVDataEntry> Data;  // arrival order
  float Start = 0;
  float Stop = 0;
  float Step = 0;
  bool Inverted = false;
  std::uint32_t IntSize = 0;
};

// All channels' JSON forms by rank.
using IVDataRquest = std::map<std::uint32_t, IVDataChannelRequest>;

// One consistent copy of a channel for the exports: the sweep id and the
// step size in 10 ms sequences besides the points.
struct IVDataChannelSnapshot {
  std::optional<std::uint8_t> ID;
  bool Inverted = false;
  float Start = 0;
  float Stop = 0;
  float Step = 0;
  std::uint32_t IntSize = 0;  // sequences per step
  std::vector<IVDataEntry> Data;
};

void WriteValue(helpers::json::Writer& w, const IVDataEntry& v);
void WriteValue(helpers::json::Writer& w, const IVDataChannelRequest& v);

// The latest IV sweep of one channel. Each point goes to the slot of its bias
// step; a point for a filled slot overwrites it in place, so the points keep
// the order in which their slots were first filled.
class IVDataChannel {
 public:
  // Larger sweeps are cut to this many slots; points beyond are ignored.
  static constexpr std::size_t kMaxSlots = 100000;

  IVDataChannel() = default;
  // An empty channel whose range (A) and step size (sequences) are shown
  // until its first point arrives.
  IVDataChannel(float start, float stop, float step, std::uint32_t intSize);
  IVDataChannel(const IVDataChannel&) = delete;
  IVDataChannel& operator=(const IVDataChannel&) = delete;

  // Places one point. A point with a sweep id other than the one held starts
  // a new sweep and discards the old points.
  void Add(const helpers::IVData& point);

  IVDataChannelRequest GetRequest() const;
  IVDataChannelSnapshot GetSnapshot() const;

 private:
  mutable std::shared_mutex mu_;
  std::optional<std::uint8_t> id_;
  std::vector<std::int32_t> slots_;  // per bias step: index into active_, or -1
  std::vector<IVDataEntry> active_;  // in the order their slots were first filled
  bool inverted_ = false;
  float start_ = 0;
  float stop_ = 0;
  float step_ = 0;
  std::uint32_t intSize_ = 0;
};

// The IV results of all channels by rank. Filled when the channel map is
// built and not changed while the device link runs, so it has no lock of its
// own; each channel guards itself.
class IVData {
 public:
  IVData() = default;
  IVData(IVData&&) = default;
  IVData& operator=(IVData&&) = default;

  // Stores a fresh channel under `rank` (replacing any), its range given as
  // the channel's sweep voltages divided by its effective bias resistance
  // (in 32-bit arithmetic) and its step size in sequences.
  IVDataChannel& AddChannel(std::uint32_t rank, float biasVStart, float biasVStop, float biasVStep, float resistance,
                            std::uint32_t biasSweepT);
  void Clear();

  IVDataChannel* Find(std::uint32_t rank);
  const IVDataChannel* Find(std::uint32_t rank) const;
  const std::map<std::uint32_t, IVDataChannel>& Channels() const { return channels_; }

  // Each channel's JSON form, each copied under its own lock.
  IVDataRquest GetRequest() const;

  // Writes the latest sweeps as an HDF5 file at `path` (see CreateHDF5IVData).
  helpers::Error GenerateHDF5File(const std::string& path) const;

  // The raw little-endian block: one record per channel with a sweep id
  // (28 bytes of header, then the currents, voltages and counts of its
  // points), in rank order.
  std::vector<std::uint8_t> ToBinary() const;

 private:
  std::map<std::uint32_t, IVDataChannel> channels_;
};

}  // namespace shared
