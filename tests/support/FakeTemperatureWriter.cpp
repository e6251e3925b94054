/*
 * Scripts what LoadHistory replays and records what Write receives, all under one mutex, with a
 * condition variable that wakes WaitForWritten on each write. Start and Stop only count their
 * calls, so a test can check how often the code under test opened and closed the writer.
 */
#include "support/FakeTemperatureWriter.hpp"

#include <utility>

namespace testsupport {

void FakeTemperatureWriter::SetHistory(std::vector<Sample> history, helpers::Error failure) {
  std::lock_guard lk(mu_);
  history_ = std::move(history);
  failure_ = std::move(failure);
}

helpers::Error FakeTemperatureWriter::LoadHistory(const SampleFunc& sample) {
  std::vector<Sample> history;
  helpers::Error failure;
  {
    std::lock_guard lk(mu_);
    history = history_;
    failure = failure_;
  }
  // Every sample is delivered before the failure is returned, so with both scripted the code under
  // test sees a full replay followed by an error.
  for (const auto& s : history) sample(s.Sensor, s.Time, s.Voltage, s.Temperature);
  return failure;
}

void FakeTemperatureWriter::Start() {
  std::lock_guard lk(mu_);
  ++starts_;
}

void FakeTemperatureWriter::Stop() {
  std::lock_guard lk(mu_);
  ++stops_;
}

void FakeTemperatureWriter::Write(std::uint8_t sensor, double unixSeconds, double volts, double kelvin) {
  {
    std::lock_guard lk(mu_);
    written_.push_back(Sample{sensor, unixSeconds, volts, kelvin});
  }
  cv_.notify_all();
}

std::vector<FakeTemperatureWriter::Sample> FakeTemperatureWriter::Written() const {
  std::lock_guard lk(mu_);
  return written_;
}

int FakeTemperatureWriter::Starts() const {
  std::lock_guard lk(mu_);
  return starts_;
}

int FakeTemperatureWriter::Stops() const {
  std::lock_guard lk(mu_);
  return stops_;
}

std::vector<FakeTemperatureWriter::Sample> FakeTemperatureWriter::WaitForWritten(
    std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // Returns all samples written so far, possibly fewer than n when the time-out passed.
  cv_.wait_for(lk, timeout, [&] { return written_.size() >= n; });
  return written_;
}

}  // namespace testsupport
