#pragma once

// The channel model: one record per detector channel with the settings its
// board must run with and a little live state reported by the boards, the map
// of all channels by rank, the PGA gain codes and the effective bias
// resistance that relates bias voltage and bias current.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dto/ChannelUnit.hpp"
#include "helpers/Error.hpp"
#include "shared/ChannelUnitUpdate.hpp"
#include "shared/KeptJSON.hpp"

namespace shared {

// Whether `code` may be stored as a commanded channel status (0, 2, 3, 10);
// the codes only a board reports (1 latch, 100 timeout, 200 off) may not.
bool IsAcceptedStatus(std::uint8_t code);

// Rank of a channel: u8(mcuId - 1) * 12 + cuId. The subtraction wraps in 8
// bits (rack 0 gives ranks 3061..3072), product and sum are 32-bit.
std::uint32_t Rank(std::uint8_t mcuId, std::uint8_t cuId);

// Effective bias resistance R in Ohm, in 32-bit floats in this exact order:
//   rp > 0:  ((rp + (rb + rc)) * (rs / rp) + rb) + rc
//   else:    (rb + rc) + rs
float EffectiveResistance(float rb, float rc, float rs, float rp);

// Whether R can convert between current and voltage: finite, above 0, and
// 10 V / R finite.
bool IsUsableResistance(float r);

// Counts every change of a channel's fields (a field that took a new value)
// and of a channel map (a channel added, replaced or removed), across the
// process: the encoded forms of whole maps are kept on it, and a reader that
// keeps copies of many channels (the CU link, which needs every channel's
// settings for every record) reloads them only when it moved, instead of
// taking each channel's lock once per record.
ChangeCount& ChannelChanges();

// PGA gain text -> code. Gain g = 0.125 * 2^code. A text that is not a number
// gives code 3 with "error converting gain string to float setting gain to 1";
// a gain below 0.125, above 128 or NaN gives code 3 with "set gain outside
// bounds 0.125 - 128 setting gain to 1"; otherwise floor(log2(8 g)).
std::pair<std::uint8_t, helpers::Error> GAIN2INT(std::string_view text);
// PGA gain code -> text: "0.125" .. "64"; 10 and above "128".
std::string INT2GAIN(std::uint8_t code);

// A lock-free copy of every field of a channel, in the model's order, with
// its defaults. The rows of types/ChannelFields.hpp name these members.
struct LoadedChannelUnit {
  std::uint8_t McuID = 0;
  std::uint8_t CuID = 0;
  std::uint8_t Prescale = 16;
  float TriggerV = 0.1f;
  float TriggerOffset = 0.64f;
  float TriggerGain = 0.325f;
  float LatchV = 0.05f;
  float LatchFLow = 0.0f;
  float LatchFHigh = 1e10f;
  std::uint32_t UnlatchT = 100;
  std::uint32_t BiasSweepT = 1;
  std::uint8_t PgaGain = 1;  // gain 0.25
  bool Inverted = true;
  bool Initialized = false;
  bool Powered = true;
  std::uint8_t CuStatus = 0;
  bool Debug = false;
  std::uint8_t Major = 0;
  std::uint8_t Minor = 0;
  float ResistorBias = 69900.0f;
  float ResistorCryo = 0.0f;
  float ResistorSeries = 0.0f;
  float ResistorParallel = 0.0f;
  float BiasV = 0.0f;
  float BiasVStart = 0.0f;
  float BiasVStop = 1.0f;
  float BiasVStep = 0.1f;

  // The effective bias resistance of these resistors.
  float ConvertFactor() const {
    return EffectiveResistance(ResistorBias, ResistorCryo, ResistorSeries, ResistorParallel);
  }

  bool operator==(const LoadedChannelUnit&) const = default;
};

// The default channel with the given ids.
LoadedChannelUnit DefaultChannel(std::uint8_t mcuId, std::uint8_t cuId);

// The board's settings record for a channel: gain × level + offset as the
// trigger voltage; bias and sweep voltages negated for an inverted channel
// (0 goes out as -0.0); everything else as stored.
ChannelUnitUpdate ToUpdateMessage(const LoadedChannelUnit& c);

// One channel. Shared by the map and every component that holds it; every
// operation takes the record's own lock for its whole length, and every
// change moves ChannelChanges before that lock is let go.
class ChannelUnit {
 public:
  // The default channel with these ids.
  ChannelUnit(std::uint8_t mcuId, std::uint8_t cuId);
  // A channel holding exactly these fields.
  explicit ChannelUnit(const LoadedChannelUnit& fields);

  ChannelUnit(const ChannelUnit&) = delete;
  ChannelUnit& operator=(const ChannelUnit&) = delete;

  std::uint32_t GetRank() const;
  std::pair<std::uint8_t, std::uint8_t> GetID() const;  // (McuID, CuID)
  LoadedChannelUnit Load() const;
  // The effective bias resistance R of the channel's resistors.
  float ConvertFactor() const;
  ChannelUnitUpdate ToUpdateMessage() const;

  // Asks the board for an IV sweep: start/stop/step in A become voltages with
  // the channel's R, the step time in ms becomes sequences (time / 10), and the
  // status becomes 10. Nothing is checked.
  void StartDelayedIV(float start, float stop, float step, std::uint32_t timeMs);

  // Stores the code only when it is an accepted commanded status.
  void SetStatus(std::uint8_t code);
  std::uint8_t GetStatus() const;
  void SetPowered(bool on);
  bool IsPowered() const;
  bool IsInverted() const;
  void SetFirmware(std::uint8_t major, std::uint8_t minor);
  std::pair<std::uint8_t, std::uint8_t> GetFirmware() const;
  void EnableDebug(bool on);
  bool IsDebug() const;
  // Sets the PGA gain from its text; a text that does not convert is refused
  // with GAIN2INT's error and the gain keeps its old code.
  helpers::Error SetPgaGain(std::string_view text);

  // The API form: ids to "unlatchT", gain text, "inverted" to "minor", the
  // resistors and the four bias currents (voltages / R).
  dto::ChannelUnit GetRequest() const;
  // The settings-document form: ids to "unlatchT", gain text, "inverted", the
  // resistors and the four bias voltages.
  dto::ChannelUnit GetFile() const;
  // Applies an API record in its fixed member order with range checks; the
  // first failure ends it and members stored before it stay stored.
  helpers::Error ParseRequest(const dto::ChannelUnit& rec);
  // Applies a settings-document record without range checks (a gain text or a
  // resistor set that cannot be used ends it).
  helpers::Error ParseFile(const dto::ChannelUnit& rec);

 private:
  // The API form (request) or the settings-document form; caller holds the lock.
  dto::ChannelUnit form(bool request) const;
  // Applies the record's members by the rules of the API (request) or of the
  // settings document, in the record's order; caller holds the writer lock.
  helpers::Error apply(const dto::ChannelUnit& rec, bool request);

  mutable std::shared_mutex mu_;
  LoadedChannelUnit f_;
};

// All channels by rank. Filled while the settings document loads; the lock
// only keeps the map itself consistent and is never held while a channel's
// own lock is taken.
class Channels {
 public:
  using Map = std::map<std::uint32_t, std::shared_ptr<ChannelUnit>>;

  // Adds a default channel at its rank. Fails with "channel id has to be
  // between 1 and 12" or "channel already exists".
  helpers::Error AddChannel(std::uint8_t mcuId, std::uint8_t cuId);
  // Clears the debug flag of every channel, then sets it on `rank` when given;
  // an unknown rank fails with "channel doesnt exist".
  helpers::Error SetDebugChannel(std::optional<std::uint32_t> rank);

  // The channel at `rank`; nullptr when there is none.
  std::shared_ptr<ChannelUnit> Get(std::uint32_t rank) const;
  // A copy of the map (the channels themselves are shared).
  Map All() const;
  std::size_t Size() const;
  // Removes every channel.
  void Clear();

  dto::ChannelUnitMap GetRequest() const;
  // GetRequest as compact JSON, kept and handed out again until a channel
  // or the map changes (ChannelChanges). An encoding failure (a
  // non-finite value) is returned and nothing is kept.
  helpers::Result<std::shared_ptr<const std::string>> RequestJSON() const;
  dto::ChannelUnitMap GetFile() const;
  // Applies each record to the channel at its rank, in rank order; a rank
  // with no channel fails with "channel doesnt exist" before anything is
  // applied; the first refused record ends it.
  helpers::Error ParseRequest(const dto::ChannelUnitMap& records);
  // Builds a fresh default channel per record at the rank of the record's own
  // ids (the key is not used) and applies the record to it; a record's own
  // failure is ignored. A record without "mcuId" or "cuId" is skipped and
  // logged. Always succeeds.
  helpers::Error ParseFile(const dto::ChannelUnitMap& records);

 private:
  mutable std::shared_mutex mu_;
  Map m_;
  KeptJSON requestJSON_;
};

}  // namespace shared
