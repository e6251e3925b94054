#pragma once

#include "helpers/Error.hpp"

namespace autocool {

// A device reading together with the failure that may come with it. On a
// failure the value is whatever the driver reports alongside (often 0).
template <class T>
struct Reading {
  T Value{};
  ::helpers::Error Err;
};

}  // namespace autocool
