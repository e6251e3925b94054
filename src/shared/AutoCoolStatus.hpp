#pragma once

#include <cstdint>
#include <string>

#include "helpers/Json.hpp"

namespace shared {

// A snapshot of the cooldown with live device readings, as
// "getAutoCoolStatus" sends it.
struct AutoCoolStatus {
  std::string Status;            // "status": the current step text
  std::string Error;             // "error": the failure of the last run ("None" before any run)
  std::int64_t StepTime = 0;     // "stepTime": seconds since the current step began
  double MainRPS = 0;            // "mainRps": turbo speed; never negative
  double MainPressure = 0;       // "mainPressure": hPa
  double Temperature = 0;        // "temperature": K; 0 when unavailable
  std::string CompressorStatus;  // "compressorStatus": "On", "Off" or "Unconnected"
  bool Running = false;          // "running"
};

void WriteValue(helpers::json::Writer& w, const AutoCoolStatus& v);

}  // namespace shared
