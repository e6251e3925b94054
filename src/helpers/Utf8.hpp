#pragma once

#include <cstddef>
#include <string_view>

namespace helpers::utf8 {

// One decoded UTF-8 sequence: its code point and its length in bytes, or
// CodePoint -1 and Length 1 for a byte that does not start a well-formed
// sequence (overlong forms, surrogates, values above U+10FFFF, a cut-off or
// broken sequence).
struct Rune {
  long CodePoint = -1;
  std::size_t Length = 1;
  bool Valid() const { return CodePoint >= 0; }
};

// Decodes the sequence that starts at s[i] (i < s.size()).
inline Rune Decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) -> long {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) return {b0, 1};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const long c1 = cont(1);
    if (c1 < 0) return {};
    return {((b0 & 0x1F) << 6) | c1, 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // E0 must not be overlong; ED must not reach the surrogates.
    const long c1 = cont(1, b0 == 0xE0 ? 0xA0 : 0x80, b0 == 0xED ? 0x9F : 0xBF);
    const long c2 = cont(2);
    if (c1 < 0 || c2 < 0) return {};
    return {(static_cast<long>(b0 & 0x0F) << 12) | (c1 << 6) | c2, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 must not be overlong; F4 must not pass U+10FFFF.
    const long c1 = cont(1, b0 == 0xF0 ? 0x90 : 0x80, b0 == 0xF4 ? 0x8F : 0xBF);
    const long c2 = cont(2);
    const long c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return {};
    return {(static_cast<long>(b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3, 4};
  }
  return {};
}

}  // namespace helpers::utf8
