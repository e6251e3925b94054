#pragma once

// JSON shape of one channel, in two forms built on the same record: the API
// form (bias currents, live state) and the settings-document form (bias
// voltages). Every member is optional: absent (or null) means "not given" on
// reading and is left out on writing.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dto/Validate.hpp"
#include "helpers/Error.hpp"
#include "helpers/Json.hpp"

namespace dto {

struct ChannelUnit {
  std::optional<std::uint8_t> McuId;        // "mcuId"
  std::optional<std::uint8_t> CuId;         // "cuId"
  std::optional<std::uint8_t> Prescale;     // "prescale"
  std::optional<float> TriggerV;            // "triggerV", V
  std::optional<float> TriggerOffset;       // "triggerOffset", V
  std::optional<float> TriggerGain;         // "triggerGain"
  std::optional<float> LatchV;              // "latchV", V
  std::optional<float> LatchFLow;           // "latchFLow", Hz
  std::optional<float> LatchFHigh;          // "latchFHigh", Hz
  std::optional<std::uint32_t> UnlatchT;    // "unlatchT", sequences
  std::optional<std::uint32_t> BiasSweepT;  // "biasSweepT", sequences
  // "pgaGain": the gain text ("0.125" .. "128"). Read only when the JSON value
  // is a string; any other kind is ignored without an error.
  std::optional<std::string> PgaGain;
  std::optional<bool> Inverted;           // "inverted"
  std::optional<bool> Initialized;        // "initialized"
  std::optional<bool> Powered;            // "powered"
  std::optional<std::uint8_t> CuStatus;   // "cuStatus"
  std::optional<bool> Debug;              // "debug"
  std::optional<std::uint8_t> Major;      // "major"
  std::optional<std::uint8_t> Minor;      // "minor"
  std::optional<float> ResistorBias;      // "resistorBias", Ohm
  std::optional<float> ResistorCryo;      // "resistorCryo", Ohm
  std::optional<float> ResistorSeries;    // "resistorSeries", Ohm
  std::optional<float> ResistorParallel;  // "resistorParallel", Ohm
  std::optional<float> BiasI;             // "biasI", A
  std::optional<float> BiasIStart;        // "biasIStart", A
  std::optional<float> BiasIStop;         // "biasIStop", A
  std::optional<float> BiasIStep;         // "biasIStep", A
  std::optional<float> BiasV;             // "biasV", V
  std::optional<float> BiasVStart;        // "biasVStart", V
  std::optional<float> BiasVStop;         // "biasVStop", V
  std::optional<float> BiasVStep;         // "biasVStep", V

  bool operator==(const ChannelUnit&) const = default;
};

// Channel maps keyed by rank; written with the keys in text order.
using ChannelUnitMap = std::map<std::uint32_t, ChannelUnit>;

helpers::Error Decode(const helpers::json::Value& v, ChannelUnit& out);
void WriteValue(helpers::json::Writer& w, const ChannelUnit& v);

// The record's declared field rules: "mcuId" required and at least 1, "cuId"
// required and 1 to 12.
std::vector<FieldCheck> ChannelUnitRules(const ChannelUnit& v);

// The settings-document record written for a new rank: ids from the rank
// (12 channel units per rack), default settings, gain text "1".
ChannelUnit NewDummyCu(std::uint32_t rank);

}  // namespace dto
