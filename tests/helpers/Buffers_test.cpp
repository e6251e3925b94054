#include "helpers/Buffers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace {

// Concurrent adds by compare-and-swap lose nothing: 4 × 10000 additions of
// 1.0f give exactly 40000 (exact in 32-bit floats).
TEST(AtomicFloat32, ConcurrentAddsAreNotLost) {
  helpers::AtomicFloat32 f;
  std::vector<std::thread> ths;
  for (int i = 0; i < 4; ++i) {
    ths.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) f.Add(1.0f);
    });
  }
  for (auto& t : ths) t.join();
  EXPECT_EQ(f.Load(), 40000.0f);
}

TEST(AtomicFloat32, KeepsTheBitPattern) {
  helpers::AtomicFloat32 f;
  f.Store(-0.0f);
  EXPECT_TRUE(std::signbit(f.Load()));
  f.Store(0.1f);
  f.Add(0.2f);
  EXPECT_EQ(f.Load(), 0.1f + 0.2f);  // 32-bit sum, not the double one
}

// The first voltage of a step is stored, not added to what a previous step
// left: a reset step starts from the voltage itself.
TEST(IVBuffers, FirstVoltageOfAStepIsStored) {
  helpers::IVBuffers b;
  b.Add(3, 0.5f);
  b.Add(4, 0.25f);
  EXPECT_EQ(b.Counts.load(), 7u);
  EXPECT_EQ(b.MonitorV.Load(), 0.75f);
  EXPECT_EQ(b.Length.load(), 2u);
  b.SetIVSettings(true, -0.1f, -0.3f, -0.1f);
  b.SetBiasV(-0.2f);
  b.SetIntSize(9);
  b.Reset();
  EXPECT_EQ(b.Counts.load(), 0u);
  EXPECT_EQ(b.Length.load(), 0u);
  b.MonitorV.Store(99.0f);  // garbage that a stored first value must override
  b.Add(1, -0.0f);
  EXPECT_TRUE(std::signbit(b.MonitorV.Load()));
  // The sweep settings survive a reset.
  EXPECT_TRUE(b.Inverted.load());
  EXPECT_EQ(b.BiasV.Load(), -0.2f);
  EXPECT_EQ(b.IntSize.load(), 9u);
  EXPECT_EQ(b.BiasVStop.Load(), -0.3f);
}

TEST(Buffers, CountsWrapIn32Bits) {
  helpers::Buffers b;
  b.Add(0xFFFFFFFFu);
  b.Add(2);
  EXPECT_EQ(b.Counts.load(), 1u);
  EXPECT_EQ(b.Length.load(), 2u);
  b.Reset();
  EXPECT_EQ(b.Counts.load(), 0u);
  EXPECT_EQ(b.Length.load(), 0u);
}

}  // namespace
