/*
 * Keeps one sensor's history as three parallel vectors forming a ring, guarded by a shared mutex:
 * Add, AddRaw and Clear lock it exclusively, while GetLast and GetRequest share it. Add and AddRaw
 * refuse non-finite values before locking, and both go through append, which grows the vectors up
 * to capacity and then overwrites the oldest slot at head_. Readers rebuild oldest-first order
 * from head_.
 */
#include "shared/SensorData.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "helpers/Log.hpp"

namespace shared {

// Clamping to 1 keeps the modulo in append from ever dividing by zero.
SensorData::SensorData(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

void SensorData::append(double time, double voltage, double temperature) {
  if (time_.size() < capacity_) {
    time_.push_back(time);
    voltage_.push_back(voltage);
    temp_.push_back(temperature);
    return;
  }
  // Once full, head_ is the oldest slot; overwriting it and advancing keeps head_ on the new
  // oldest, e.g. capacity 3, head_ 2 writes slot 2 and becomes 0.
  time_[head_] = time;
  voltage_[head_] = voltage;
  temp_[head_] = temperature;
  head_ = (head_ + 1) % capacity_;
}

helpers::Error SensorData::Add(double time, double voltage) {
  // A NaN would read past the calibration and an infinity would poison every
  // later read of the history, so neither is stored.
  if (!std::isfinite(time) || !std::isfinite(voltage)) {
    helpers::LogWarn("temperature sample dropped: not a finite number", {{"time", time}, {"voltage", voltage}});
    return helpers::Error("temperature sample is not a finite number");
  }
  std::unique_lock lock(mu_);
  // Converting under the write lock means a failure returns before append, leaving the three
  // vectors equal in length.
  auto temperature = Calibration.TemperatureFromVoltage(voltage);
  if (!temperature) return temperature.Err();
  append(time, voltage, *temperature);
  return {};
}

void SensorData::AddRaw(double time, double voltage, double temperature) {
  if (!std::isfinite(time) || !std::isfinite(voltage) || !std::isfinite(temperature)) {
    helpers::LogWarn("temperature sample dropped: not a finite number",
                     {{"time", time}, {"voltage", voltage}, {"temperature", temperature}});
    return;
  }
  std::unique_lock lock(mu_);
  append(time, voltage, temperature);
}

void SensorData::Clear() {
  std::unique_lock lock(mu_);
  time_.clear();
  voltage_.clear();
  temp_.clear();
  // head_ must return to 0 because append's growing branch assumes the oldest sample is at index
  // 0.
  head_ = 0;
}

SensorData::Sample SensorData::GetLast() const {
  std::shared_lock lock(mu_);
  const std::size_t n = time_.size();
  if (n == 0) return {};
  // Before the ring fills head_ is 0, giving n-1; once full, e.g. n 3 and head_ 1, the newest is
  // slot 0.
  const std::size_t last = (head_ + n - 1) % n;
  return {time_[last], voltage_[last], temp_[last]};
}

dto::SensorData SensorData::GetRequest() const {
  std::shared_lock lock(mu_);
  // Oldest first: from the ring's head to its end, then from its start.
  const auto copy = [this](const std::vector<double>& ring) {
    std::vector<double> out;
    out.reserve(ring.size());
    const auto head = ring.begin() + static_cast<std::ptrdiff_t>(head_);
    out.insert(out.end(), head, ring.end());
    out.insert(out.end(), ring.begin(), head);
    return out;
  };
  dto::SensorData out;
  out.Time = copy(time_);
  out.Voltage = copy(voltage_);
  out.Temperature = copy(temp_);
  return out;
}

}  // namespace shared
