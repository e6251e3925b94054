#pragma once

// Lock-free per-channel accumulators. The CU link's tasks touch them for
// every record of a channel, so every field is an atomic of its own and no
// lock is taken.

#include <atomic>
#include <cstdint>

namespace helpers {

// A 32-bit float held as its bit pattern in an atomic 32-bit word.
class AtomicFloat32 {
 public:
  AtomicFloat32() = default;
  explicit AtomicFloat32(float v);
  AtomicFloat32(const AtomicFloat32&) = delete;
  AtomicFloat32& operator=(const AtomicFloat32&) = delete;

  float Load() const;
  void Store(float v);
  // Adds `v` in 32-bit float arithmetic by compare-and-swap until it succeeds.
  void Add(float v);

 private:
  std::atomic<std::uint32_t> bits_{0};  // +0.0f
};

// The counts of the open integration window. One task writes them (the
// channel's records never run on two tasks at once), any task may read them:
// an addition is a plain load and store, never a locked read-modify-write.
struct Buffers {
  std::atomic<std::uint32_t> Counts{0};
  std::atomic<std::uint32_t> Length{0};  // records added

  void Reset() {
    Counts.store(0, std::memory_order_relaxed);
    Length.store(0, std::memory_order_relaxed);
  }
  // Adds the counts (wrapping in 32 bits) and one record.
  void Add(std::uint32_t counts) {
    Counts.store(Counts.load(std::memory_order_relaxed) + counts, std::memory_order_relaxed);
    Length.store(Length.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
};

// The current step of an IV sweep and the sweep's range as the board
// reported it.
struct IVBuffers {
  std::atomic<std::uint32_t> Counts{0};
  AtomicFloat32 MonitorV;  // sum of the step's monitor voltages
  std::atomic<std::uint32_t> Length{0};
  AtomicFloat32 BiasV;                    // bias voltage of the current step
  std::atomic<std::uint32_t> IntSize{0};  // sequences per step
  std::atomic<bool> Inverted{false};
  AtomicFloat32 BiasVStart;
  AtomicFloat32 BiasVStop;
  AtomicFloat32 BiasVStep;

  // Zeroes the step's counts, monitor sum and length; the sweep settings stay.
  void Reset();
  void SetIVSettings(bool inverted, float start, float stop, float step);
  void SetBiasV(float v);
  void SetIntSize(std::uint32_t size);
  // Adds the counts; the first voltage of a step is stored, later ones added
  // (so the sum is exactly the voltages' sum in arrival order); one record.
  void Add(std::uint32_t counts, float monitorV);
};

}  // namespace helpers
