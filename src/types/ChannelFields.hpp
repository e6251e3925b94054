#pragma once

// The fields of one channel, declared once. Two lists, each in the order its
// readers need:
//
// QUILLON_CHANNEL_JSON(F) — the channel's JSON record (dto::ChannelUnit), in
// the order the writer emits its members. One row per member:
//   F(member, "key", type, model, written, fromRequest, fromFile, fresh)
//   member       the member of dto::ChannelUnit (std::optional<type>)
//   "key"        its JSON key
//   model        the member of shared::LoadedChannelUnit it stands for
//   written      the forms that carry it (field::Both{}, field::RequestForm{},
//                field::FileForm{}, field::Neither{}, field::Current{})
//   fromRequest  how an API record applies it (a rule below)
//   fromFile     how a settings-document record applies it
//   fresh        the value the settings-document record of a new channel
//                carries (dto::NewDummyCu), or field::Absent{}: the model's
//                default where it is not zero (the ids come from the rank)
//
// QUILLON_CHANNEL_WIRE(S, R) — the board records, in the order of the data
// record. A row S is a setting: sent in the settings record
// (types::ChannelUnitUpdate) and echoed in the data record
// (types::UDPChannelUnitRcv); a row R only the board reports.
//   S(member, type, settingsOffset, dataOffset, model, fromModel, check, "name")
//   R(member, type, dataOffset)
//   model        the member of shared::LoadedChannelUnit it is made from
//   fromModel    how (field::Copy, field::Signed, field::Trigger)
//   check        how a report is held against it (field::Unchecked,
//                field::StatusCheck, field::Equal, field::BiasWhileNormal,
//                field::Near)
//   "name"       the field's name in a mismatch message
// Each record is as long as its last field's end; the bytes no row covers are
// sent as zero.
//
// A new channel setting is a row in each list and a member with its default
// in shared::LoadedChannelUnit; decoding, writing, the API and document
// forms, a new channel's document record, the settings schema's channel
// members, the settings record, the data record, the comparison and the
// simulated board follow from the rows.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

// clang-format off
#define QUILLON_CHANNEL_JSON(F)                                                                                       \
  F(McuId, "mcuId", std::uint8_t, McuID, field::Both{}, field::Skip{}, field::Plain{}, field::Absent{})               \
  F(CuId, "cuId", std::uint8_t, CuID, field::Both{}, field::Skip{}, field::Plain{}, field::Absent{})                  \
  F(Prescale, "prescale", std::uint8_t, Prescale, field::Both{}, field::Plain{}, field::Plain{}, 16)                  \
  /* V */                                                                                                             \
  F(TriggerV, "triggerV", float, TriggerV, field::Both{},                                                             \
    field::Range(-10, 10, "triggerV is out of range -10 to 10V"), field::Plain{}, 0.1f)                               \
  /* V */                                                                                                             \
  F(TriggerOffset, "triggerOffset", float, TriggerOffset, field::Both{}, field::Plain{}, field::Plain{}, 0.64f)       \
  F(TriggerGain, "triggerGain", float, TriggerGain, field::Both{}, field::Plain{}, field::Plain{}, 0.325f)            \
  /* V */                                                                                                             \
  F(LatchV, "latchV", float, LatchV, field::Both{},                                                                   \
    field::Range(-10, 10, "latchV is out of range -10 to 10V"), field::Plain{}, 0.05f)                                \
  /* Hz */                                                                                                            \
  F(LatchFLow, "latchFLow", float, LatchFLow, field::Both{}, field::Plain{}, field::Plain{}, field::Absent{})         \
  F(LatchFHigh, "latchFHigh", float, LatchFHigh, field::Both{}, field::Plain{}, field::Plain{}, 1e10f)                \
  /* sequences */                                                                                                     \
  F(UnlatchT, "unlatchT", std::uint32_t, UnlatchT, field::Both{},                                                     \
    field::Range(1, 1000, "unlatchT is out of range 1 to 1000 sequences"), field::Plain{}, 100)                       \
  /* sequences; checked after the resistors, with the currents */                                                     \
  F(BiasSweepT, "biasSweepT", std::uint32_t, BiasSweepT, field::Neither{}, field::Later{}, field::Skip{},             \
    field::Absent{})                                                                                                  \
  /* the gain text ("0.125" .. "128"), read only when the JSON value is a string; a new channel's */                  \
  /* document names gain 1, not the model's 0.25 */                                                                   \
  F(PgaGain, "pgaGain", std::string, PgaGain, field::Both{}, field::Gain{}, field::Gain{}, "1")                       \
  F(Inverted, "inverted", bool, Inverted, field::Both{}, field::Plain{}, field::Plain{}, true)                        \
  F(Initialized, "initialized", bool, Initialized, field::RequestForm{}, field::Plain{}, field::Skip{},               \
    field::Absent{})                                                                                                  \
  F(Powered, "powered", bool, Powered, field::RequestForm{}, field::Plain{}, field::Skip{}, field::Absent{})          \
  F(CuStatus, "cuStatus", std::uint8_t, CuStatus, field::RequestForm{}, field::Status{}, field::Skip{},               \
    field::Absent{})                                                                                                  \
  F(Debug, "debug", bool, Debug, field::RequestForm{}, field::Plain{}, field::Skip{}, field::Absent{})                \
  F(Major, "major", std::uint8_t, Major, field::RequestForm{}, field::Plain{}, field::Skip{}, field::Absent{})        \
  F(Minor, "minor", std::uint8_t, Minor, field::RequestForm{}, field::Plain{}, field::Skip{}, field::Absent{})        \
  /* Ohm; the four together, and only when they still make a usable resistance */                                     \
  F(ResistorBias, "resistorBias", float, ResistorBias, field::Both{}, field::Resistors{}, field::Resistors{},         \
    69900.0f)                                                                                                         \
  F(ResistorCryo, "resistorCryo", float, ResistorCryo, field::Both{}, field::WithResistors{},                         \
    field::WithResistors{}, field::Absent{})                                                                          \
  F(ResistorSeries, "resistorSeries", float, ResistorSeries, field::Both{}, field::WithResistors{},                   \
    field::WithResistors{}, field::Absent{})                                                                          \
  F(ResistorParallel, "resistorParallel", float, ResistorParallel, field::Both{}, field::WithResistors{},             \
    field::WithResistors{}, field::Absent{})                                                                          \
  /* A: the bias voltages over the effective resistance */                                                            \
  F(BiasI, "biasI", float, BiasV, field::Current{}, field::Later{}, field::Skip{}, field::Absent{})                   \
  F(BiasIStart, "biasIStart", float, BiasVStart, field::Current{}, field::Later{}, field::Skip{}, field::Absent{})    \
  F(BiasIStop, "biasIStop", float, BiasVStop, field::Current{}, field::Later{}, field::Skip{}, field::Absent{})       \
  F(BiasIStep, "biasIStep", float, BiasVStep, field::Current{}, field::Later{}, field::Skip{}, field::Absent{})       \
  /* V; a rebuilt channel starts from the default sweep */                                                            \
  F(BiasV, "biasV", float, BiasV, field::FileForm{}, field::Skip{}, field::Plain{}, field::Absent{})                  \
  F(BiasVStart, "biasVStart", float, BiasVStart, field::FileForm{}, field::Skip{}, field::Skip{}, field::Absent{})    \
  F(BiasVStop, "biasVStop", float, BiasVStop, field::FileForm{}, field::Skip{}, field::Skip{}, 1.0f)                  \
  F(BiasVStep, "biasVStep", float, BiasVStep, field::FileForm{}, field::Skip{}, field::Skip{}, 0.1f)

#define QUILLON_CHANNEL_WIRE(S, R)                                                                                    \
  S(McuId, std::uint8_t, 0, 0, McuID, field::Copy{}, field::Unchecked{}, "")                                          \
  S(CuId, std::uint8_t, 1, 1, CuID, field::Copy{}, field::Unchecked{}, "")                                            \
  S(Status, std::uint8_t, 2, 2, CuStatus, field::Copy{}, field::StatusCheck{}, "status")                              \
  R(Error, std::uint8_t, 3)                                                                                           \
  S(Prescale, std::uint8_t, 3, 4, Prescale, field::Copy{}, field::Equal{}, "prescale")                                \
  S(PgaGain, std::uint8_t, 4, 5, PgaGain, field::Copy{}, field::Equal{}, "pga gain")                                  \
  R(Major, std::uint8_t, 6)                                                                                           \
  R(Minor, std::uint8_t, 7)                                                                                           \
  R(Sequence, std::uint32_t, 8)                                                                                       \
  R(Counts, std::uint32_t, 12)                                                                                        \
  R(MonitorV, float, 16)                                                                                              \
  /* gain × level + offset */                                                                                         \
  S(TriggerV, float, 8, 20, TriggerV, field::Trigger{}, field::Equal{}, "trigger voltage")                            \
  /* signed: negated for an inverted channel */                                                                       \
  S(BiasV, float, 12, 24, BiasV, field::Signed{}, field::BiasWhileNormal{}, "bias voltage")                           \
  S(LatchV, float, 16, 28, LatchV, field::Copy{}, field::Equal{}, "latch V")                                          \
  S(LatchFLow, float, 20, 32, LatchFLow, field::Copy{}, field::Equal{}, "latch F Low")                                \
  S(LatchFHigh, float, 24, 36, LatchFHigh, field::Copy{}, field::Equal{}, "latch F High")                             \
  S(UnlatchT, std::uint32_t, 28, 40, UnlatchT, field::Copy{}, field::Equal{}, "unlatch T")                            \
  S(BiasVStart, float, 32, 44, BiasVStart, field::Signed{}, field::Near{}, "bias V Start")                            \
  S(BiasVStop, float, 36, 48, BiasVStop, field::Signed{}, field::Near{}, "bias V Stop")                               \
  S(BiasVStep, float, 40, 52, BiasVStep, field::Signed{}, field::Near{}, "bias V Step")                               \
  S(BiasSweepT, std::uint32_t, 44, 56, BiasSweepT, field::Copy{}, field::Equal{}, "bias sweep T")
// clang-format on

// A list expansion that leaves out its rows.
#define QUILLON_FIELD_NONE(...)

namespace types::field {

// ---- a member a new channel's document record leaves out

struct Absent {};

// ---- the forms of the JSON record that carry a member

struct Both {};         // the API form and the settings-document form
struct RequestForm {};  // the API form only
struct FileForm {};     // the settings-document form only
struct Neither {};      // read only, never written
struct Current {};      // the API form, as the model's voltage over the resistance

// ---- how a record applies a member to the model

struct Skip {};           // not taken from this record
struct Plain {};          // stored as given
struct Status {};         // stored only when it is an accepted commanded status
struct Gain {};           // the gain text converted to its code; a refused text stores the fallback code
struct Resistors {};      // the four resistors together, here
struct WithResistors {};  // applied with the resistors
struct Later {};          // applied by the record's own code after the rows
// Stored when lo <= value <= hi; otherwise the record fails with `error`.
struct Range {
  constexpr Range(double l, double h, const char* e) : lo(l), hi(h), error(e) {}
  double lo;
  double hi;
  const char* error;
};

// ---- how a board setting is made from the model

struct Copy {};     // the model's value
struct Signed {};   // the model's value, negated for an inverted channel
struct Trigger {};  // gain × level + offset

// ---- how a board's report of a setting is checked

struct Unchecked {};        // not compared
struct StatusCheck {};      // equal, or latch (1), or a running sweep (2) for a delayed one (10)
struct Equal {};            // bit-equal as a number (NaN never passes)
struct BiasWhileNormal {};  // equal while the board reports status 0
struct Near {};             // within 0.000001

// The end of the settings record's last field, and of the data record's.
#define QUILLON_FIELD_SETTINGS_END(member, type, settingsOffset, ...) settingsOffset + sizeof(type),
#define QUILLON_FIELD_DATA_END_S(member, type, settingsOffset, dataOffset, ...) dataOffset + sizeof(type),
#define QUILLON_FIELD_DATA_END_R(member, type, dataOffset) dataOffset + sizeof(type),
constexpr std::size_t LastEnd(std::initializer_list<std::size_t> ends) {
  std::size_t end = 0;
  for (const std::size_t e : ends) end = e > end ? e : end;
  return end;
}
inline constexpr std::size_t kSettingsRecordSize =
    LastEnd({QUILLON_CHANNEL_WIRE(QUILLON_FIELD_SETTINGS_END, QUILLON_FIELD_NONE)});
inline constexpr std::size_t kDataRecordSize =
    LastEnd({QUILLON_CHANNEL_WIRE(QUILLON_FIELD_DATA_END_S, QUILLON_FIELD_DATA_END_R)});
#undef QUILLON_FIELD_SETTINGS_END
#undef QUILLON_FIELD_DATA_END_S
#undef QUILLON_FIELD_DATA_END_R
// The boards take and send records of exactly these lengths: a row that
// reaches past them would change the protocol, not only the table.
static_assert(kSettingsRecordSize == 48, "the settings record is 48 bytes");
static_assert(kDataRecordSize == 60, "the data record is 60 bytes");

}  // namespace types::field
