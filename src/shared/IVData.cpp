/*
 * Collects each channel's latest IV sweep and exports it as JSON, as an HDF5 file or as a packed
 * little-endian block. IVData owns one IVDataChannel per rank, created by AddChannel with a range
 * in amperes. Add places each point in a slot computed from the point's own current, start and
 * step, and a changed sweep id resets the slots. Readers copy a channel under its shared lock, so
 * they never see a half-placed point.
 */
#include "shared/IVData.hpp"

#include <cmath>
#include <mutex>

#include "helpers/LittleEndian.hpp"
#include "helpers/Numeric.hpp"
#include "shared/IVDataHDF5.hpp"

namespace shared {

namespace {

// Rounds a finite 32-bit quotient to a whole number, halves away from zero
// (in double precision), goes back to a 32-bit float and truncates. nullopt
// when the quotient is not finite or beyond the 64-bit range.
std::optional<std::int64_t> RoundQuotient(float q) {
  if (!std::isfinite(q)) return std::nullopt;
  const float r = static_cast<float>(std::round(static_cast<double>(q)));
  return helpers::FloatToInt<std::int64_t>(r);
}

// Counts bias steps with both ends included. Start 0, stop 1e-6 and step 1e-7 give q 10 and 11
// slots; q 9.6 rounds to 10 and also gives 11. A zero step gives 0, and so does a reversed range.
// From 100000 steps on, including a finite q too large for 64 bits, the count is capped at
// kMaxSlots.
std::size_t SlotCount(float start, float stop, float step) {
  const float q = (stop - start) / step;
  if (!std::isfinite(q)) return 0;
  const auto whole = RoundQuotient(q);
  if (!whole) return q > 0 ? IVDataChannel::kMaxSlots : 0;
  if (*whole < 0) return 0;
  if (*whole >= static_cast<std::int64_t>(IVDataChannel::kMaxSlots)) return IVDataChannel::kMaxSlots;
  return static_cast<std::size_t>(*whole) + 1;
}

bool Finite(const helpers::IVData& p) {
  return std::isfinite(p.BiasI) && std::isfinite(p.MonitorV) && std::isfinite(p.BiasIStart) &&
         std::isfinite(p.BiasIStop) && std::isfinite(p.BiasIStep);
}

}  // namespace

void WriteValue(helpers::json::Writer& w, const IVDataEntry& v) {
  w.BeginObject();
  w.Member("biasI", v.BiasI);
  w.Member("monitorV", v.MonitorV);
  w.Member("counts", v.Counts);
  w.EndObject();
}

void WriteValue(helpers::json::Writer& w, const IVDataChannelRequest& v) {
  w.BeginObject();
  w.Member("data", v.Data);
  w.Member("start", v.Start);
  w.Member("stop", v.Stop);
  w.Member("step", v.Step);
  w.Member("inverted", v.Inverted);
  // The member is named intTime and carries IntSize, which GetRequest has already turned into
  // milliseconds.
  w.Member("intTime", v.IntSize);
  w.EndObject();
}

IVDataChannel::IVDataChannel(float start, float stop, float step, std::uint32_t intSize)
    : start_(start), stop_(stop), step_(step), intSize_(intSize) {}

void IVDataChannel::Add(const helpers::IVData& p) {
  // A non-finite value would make the results unwritable as JSON; such a
  // point never comes from a sound sweep and is dropped whole.
  if (!Finite(p)) return;
  std::unique_lock lock(mu_);
  // The first point ever, or one from a different sweep, adopts that point's settings and sets
  // every slot to -1.
  if (!id_ || *id_ != p.ID) {
    id_ = p.ID;
    inverted_ = p.Inverted;
    intSize_ = p.IntSize;
    start_ = p.BiasIStart;
    stop_ = p.BiasIStop;
    step_ = p.BiasIStep;
    slots_.assign(SlotCount(start_, stop_, step_), -1);  // keeps the old storage when large enough
    active_.clear();
  }
  // The point's own start and step place it, not the held ones.
  const auto i = RoundQuotient((p.BiasI - p.BiasIStart) / p.BiasIStep);
  if (!i || *i < 0 || static_cast<std::uint64_t>(*i) >= slots_.size()) return;
  std::int32_t& slot = slots_[static_cast<std::size_t>(*i)];
  if (slot >= 0) {
    IVDataEntry& e = active_[static_cast<std::size_t>(slot)];
    e.BiasI = p.BiasI;
    e.MonitorV = p.MonitorV;
    e.Counts = p.Counts;
    return;
  }
  // The index is taken before push_back, so it names the entry about to be appended.
  slot = static_cast<std::int32_t>(active_.size());
  active_.push_back({p.BiasI, p.MonitorV, p.Counts});
}

IVDataChannelRequest IVDataChannel::GetRequest() const {
  std::shared_lock lock(mu_);
  IVDataChannelRequest out;
  out.Data = active_;
  out.Start = start_;
  out.Stop = stop_;
  out.Step = step_;
  out.Inverted = inverted_;
  // Converts 10 ms sequences to milliseconds: 5 sequences give 50.
  out.IntSize = intSize_ * 10u;  // 32-bit product
  return out;
}

IVDataChannelSnapshot IVDataChannel::GetSnapshot() const {
  std::shared_lock lock(mu_);
  IVDataChannelSnapshot out;
  out.ID = id_;
  out.Inverted = inverted_;
  out.Start = start_;
  out.Stop = stop_;
  out.Step = step_;
  out.IntSize = intSize_;
  out.Data = active_;
  return out;
}

IVDataChannel& IVData::AddChannel(std::uint32_t rank, float biasVStart, float biasVStop, float biasVStep,
                                  float resistance, std::uint32_t biasSweepT) {
  // try_emplace would leave an existing entry untouched, so the old channel is erased first. The
  // channel can be neither copied nor moved, so it is built in place.
  channels_.erase(rank);
  // For example, 1 V over 69900 Ω gives about 1.43e-5 A. A resistance of 0 gives infinite or NaN
  // bounds.
  auto [it, inserted] =
      channels_.try_emplace(rank, biasVStart / resistance, biasVStop / resistance, biasVStep / resistance, biasSweepT);
  (void)inserted;
  return it->second;
}

void IVData::Clear() { channels_.clear(); }

IVDataChannel* IVData::Find(std::uint32_t rank) {
  auto it = channels_.find(rank);
  return it == channels_.end() ? nullptr : &it->second;
}

const IVDataChannel* IVData::Find(std::uint32_t rank) const {
  auto it = channels_.find(rank);
  return it == channels_.end() ? nullptr : &it->second;
}

IVDataRquest IVData::GetRequest() const {
  IVDataRquest out;
  for (const auto& [rank, channel] : channels_) out.emplace(rank, channel.GetRequest());
  return out;
}

helpers::Error IVData::GenerateHDF5File(const std::string& path) const { return CreateHDF5IVData(path, GetRequest()); }

std::vector<std::uint8_t> IVData::ToBinary() const {
  std::vector<std::uint8_t> out;
  for (const auto& [rank, channel] : channels_) {
    const IVDataChannelSnapshot s = channel.GetSnapshot();
    // A sweep id of 0 is a real sweep (the first of the channel).
    if (!s.ID) continue;
    const std::size_t n = s.Data.size();
    const std::size_t at = out.size();
    // Each record is 28 header bytes plus three arrays of 4-byte values. For three points that is
    // 64 bytes, with the voltages starting at byte 40 and the counts at byte 52. Bytes 1 to 3 stay
    // zero from the resize.
    out.resize(at + 28 + 12 * n, 0);
    // The pointer is taken after the resize, because growing the vector can move its storage.
    std::uint8_t* p = out.data() + at;
    helpers::le::PutU8(p, *s.ID);
    helpers::le::PutU32(p + 4, rank);
    helpers::le::PutF32(p + 8, s.Start);
    helpers::le::PutF32(p + 12, s.Stop);
    helpers::le::PutF32(p + 16, s.Step);
    // Unlike the JSON form, this value stays in sequences, not milliseconds.
    helpers::le::PutU32(p + 20, s.IntSize);
    helpers::le::PutU32(p + 24, static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
      helpers::le::PutF32(p + 28 + 4 * i, s.Data[i].BiasI);
      helpers::le::PutF32(p + 28 + 4 * n + 4 * i, s.Data[i].MonitorV);
      helpers::le::PutU32(p + 28 + 8 * n + 4 * i, s.Data[i].Counts);
    }
  }
  return out;
}

}  // namespace shared
