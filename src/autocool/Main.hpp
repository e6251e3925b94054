#pragma once

#include "autocool/Reading.hpp"
#include "helpers/Error.hpp"

namespace autocool {

// The vacuum pump station (backing pump, turbo pump, valves). Every operation
// may block for the device requests it makes; implementations allow
// concurrent calls.
class Main {
 public:
  virtual ~Main() = default;

  // Closes the ballast valve (called only when HasBallastValve is true).
  virtual ::helpers::Error CloseBallastValve() = 0;
  // Closes the valve and stops the turbo and the backing pump.
  virtual ::helpers::Error Complete() = 0;
  // Starts building the fore vacuum.
  virtual ::helpers::Error CreateForeVacuum() = 0;
  // Starts the turbo.
  virtual ::helpers::Error CreateVacuum() = 0;
  // Pressure in hPa; the value that comes with a failure is driver-defined.
  virtual Reading<double> GetPressure() = 0;
  // Turbo speed; a failure comes with 0.
  virtual Reading<double> GetRPS() = 0;
  virtual bool HasBallastValve() = 0;
  // Opens the vacuum valve.
  virtual ::helpers::Error OpenValve() = 0;
  // Brings the station to rest.
  virtual ::helpers::Error ShutDown() = 0;
  // Vents the cryostat.
  virtual ::helpers::Error Vent() = 0;
};

}  // namespace autocool
