#pragma once

#include <string_view>

namespace shared {

// The built-in calibration table of the temperature sensors, as a JSON object
// with the temperatures (K) under "y" and the voltages (V) under "x": 384
// points from 350 K at 0.43976 V to 1.4 K at 1.660321 V, voltages rising.
std::string_view DefaultCalibrationJSON();

}  // namespace shared
