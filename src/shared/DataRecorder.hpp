#pragma once

#include <cstdint>
#include <vector>

namespace helpers {
struct IntegratedData;
}

namespace shared {

// The on-demand count recorder.
class DataRecorder {
 public:
  virtual ~DataRecorder() = default;

  // Whether a recording is running.
  virtual bool IsRunning() = 0;
  // Begins a new recording.
  virtual void Start() = 0;
  // Ends a running recording; returns only when its data is written and its
  // file closed. Harmless when none runs.
  virtual void Stop() = 0;
  // Hands one sequence's integrated counts (dated `unixMillis`) to the
  // recorder without waiting; dropped when the recorder cannot take them.
  virtual void Write(std::int64_t unixMillis, std::vector<helpers::IntegratedData> data) = 0;
};

}  // namespace shared
