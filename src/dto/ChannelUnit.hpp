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
#include "types/ChannelFields.hpp"

namespace dto {

// Its members, keys and order are the rows of QUILLON_CHANNEL_JSON.
struct ChannelUnit {
#define QUILLON_FIELD_DECLARE(member, key, type, ...) std::optional<type> member;
  QUILLON_CHANNEL_JSON(QUILLON_FIELD_DECLARE)
#undef QUILLON_FIELD_DECLARE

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
