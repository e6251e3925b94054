#pragma once

#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

namespace helpers {

// The one guarded float-to-integer conversion: truncates toward zero like a
// cast, but NaN, infinities and values outside the integer's range give
// nullopt instead of undefined behaviour.
template <class I, class F>
std::optional<I> FloatToInt(F v) {
  static_assert(std::is_integral_v<I> && std::is_floating_point_v<F>);
  if (!std::isfinite(v)) return std::nullopt;
  const long double t = std::trunc(static_cast<long double>(v));
  if (t < static_cast<long double>(std::numeric_limits<I>::min()) ||
      t > static_cast<long double>(std::numeric_limits<I>::max())) {
    return std::nullopt;
  }
  return static_cast<I>(t);
}

// As FloatToInt, but clamps out-of-range values to the integer's limits and
// maps NaN to `nanValue`.
template <class I, class F>
I FloatToIntClamped(F v, I nanValue = 0) {
  static_assert(std::is_integral_v<I> && std::is_floating_point_v<F>);
  if (std::isnan(v)) return nanValue;
  if (auto r = FloatToInt<I>(v)) return *r;
  return v < 0 ? std::numeric_limits<I>::min() : std::numeric_limits<I>::max();
}

// Truncates toward zero and keeps the low bits of that integer, as a user's
// number meant as an unsigned field is taken: 257 -> 1 and -1 -> 255 for 8
// bits, 1e300 -> 0 (as a double it is a multiple of 2^944). Exact for
// every finite value; NaN and infinities give nullopt.
template <class U, class F>
std::optional<U> FloatToIntWrapped(F v) {
  static_assert(std::is_integral_v<U> && std::is_unsigned_v<U> && std::is_floating_point_v<F> &&
                !std::is_same_v<F, long double>);
  static_assert(std::numeric_limits<U>::digits <= 32, "the modulus must be exact in a double");
  if (!std::isfinite(v)) return std::nullopt;
  constexpr double modulus = static_cast<double>(std::numeric_limits<U>::max()) + 1.0;
  // fmod is exact, and so is adding the modulus to a negative remainder.
  double r = std::fmod(std::trunc(static_cast<double>(v)), modulus);
  if (r < 0) r += modulus;
  return FloatToInt<U>(r);
}

}  // namespace helpers
