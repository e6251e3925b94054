#pragma once

// Explicit little-endian field access for the board and stream formats. The
// controller may be big-endian, so records are never copied as structs.

#include <bit>
#include <cstdint>
#include <cstring>

namespace helpers::le {

inline void PutU8(std::uint8_t* p, std::uint8_t v) { p[0] = v; }
inline void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void PutU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void PutI64(std::uint8_t* p, std::int64_t v) { PutU64(p, static_cast<std::uint64_t>(v)); }
inline void PutF32(std::uint8_t* p, float v) { PutU32(p, std::bit_cast<std::uint32_t>(v)); }

inline std::uint16_t GetU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (static_cast<std::uint16_t>(p[1]) << 8));
}
inline std::uint32_t GetU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t GetU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline std::int64_t GetI64(const std::uint8_t* p) { return static_cast<std::int64_t>(GetU64(p)); }
inline float GetF32(const std::uint8_t* p) { return std::bit_cast<float>(GetU32(p)); }

// The same chosen by the field's type, for records laid out from a field list.
inline void Put(std::uint8_t* p, std::uint8_t v) { PutU8(p, v); }
inline void Put(std::uint8_t* p, std::uint32_t v) { PutU32(p, v); }
inline void Put(std::uint8_t* p, float v) { PutF32(p, v); }
inline void Get(const std::uint8_t* p, std::uint8_t& v) { v = p[0]; }
inline void Get(const std::uint8_t* p, std::uint32_t& v) { v = GetU32(p); }
inline void Get(const std::uint8_t* p, float& v) { v = GetF32(p); }

}  // namespace helpers::le
