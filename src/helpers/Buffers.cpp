/*
 * Implements the float atomics by bit-casting to an atomic 32-bit word, all with relaxed ordering.
 * Each field is therefore consistent on its own, but a reader may see the fields of IVBuffers from
 * different moments.
 */
#include "helpers/Buffers.hpp"

#include <bit>

namespace helpers {

AtomicFloat32::AtomicFloat32(float v) : bits_(std::bit_cast<std::uint32_t>(v)) {}

float AtomicFloat32::Load() const { return std::bit_cast<float>(bits_.load(std::memory_order_relaxed)); }

void AtomicFloat32::Store(float v) { bits_.store(std::bit_cast<std::uint32_t>(v), std::memory_order_relaxed); }

void AtomicFloat32::Add(float v) {
  std::uint32_t old = bits_.load(std::memory_order_relaxed);
  for (;;) {
    const float sum = std::bit_cast<float>(old) + v;
    // On failure compare_exchange_weak reloads `old`, so the sum is recomputed from the current
    // value; spurious failures just loop again.
    if (bits_.compare_exchange_weak(old, std::bit_cast<std::uint32_t>(sum), std::memory_order_relaxed)) return;
  }
}

void IVBuffers::Reset() {
  Counts.store(0, std::memory_order_relaxed);
  MonitorV.Store(0.0f);
  Length.store(0, std::memory_order_relaxed);
}

void IVBuffers::SetIVSettings(bool inverted, float start, float stop, float step) {
  Inverted.store(inverted, std::memory_order_relaxed);
  BiasVStart.Store(start);
  BiasVStop.Store(stop);
  BiasVStep.Store(step);
}

void IVBuffers::SetBiasV(float v) { BiasV.Store(v); }

void IVBuffers::SetIntSize(std::uint32_t size) { IntSize.store(size, std::memory_order_relaxed); }

void IVBuffers::Add(std::uint32_t counts, float monitorV) {
  Counts.fetch_add(counts, std::memory_order_relaxed);
  // Checking Length and then storing or adding are separate steps, so calls of Add on one
  // IVBuffers must not overlap.
  if (Length.load(std::memory_order_relaxed) == 0) {
    MonitorV.Store(monitorV);
  } else {
    MonitorV.Add(monitorV);
  }
  Length.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace helpers
