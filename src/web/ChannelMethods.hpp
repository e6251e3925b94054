#pragma once

// The per-channel field methods: eight getter/setter pairs that read or change
// one field of a list of channels, in the units a user types. One table row
// per pair drives one generic getter and one generic setter.

#include <cstdint>
#include <optional>
#include <vector>

#include "helpers/Error.hpp"
#include "helpers/Json.hpp"

namespace web {

// The params of every method of the family.
struct UpdateFieldChannel {
  // Channel ranks; absent reads as an empty list.
  std::vector<std::uint32_t> Ranks;
  // The new value (setters); absent or null means no value.
  std::optional<helpers::json::Value> Value;
};

// Decodes the params. Absent or null params fail with "missing params";
// params of another shape (not an object, "ranks" not a list of unsigned
// 32-bit integers) fail with the decoder's text.
helpers::Result<UpdateFieldChannel> getFieldParams(const std::optional<helpers::json::Value>& params);

}  // namespace web
