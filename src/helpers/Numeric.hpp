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

}  // namespace helpers
