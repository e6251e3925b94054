/*
 * Pins the 48-byte update record a ChannelUnit writes. Each case builds a channel, writes it with
 * ToUpdateMessage().ToBytes() and compares the result with a record assembled by hand from a Wire.
 * A second check reads the bytes back with FromBytes and refuses a record one byte short.
 */
#include "shared/ChannelUnitUpdate.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "shared/ChannelUnit.hpp"

namespace {

// Expected record with every float given as its IEEE bit pattern, worked out
// by hand (product then sum in 32-bit floats, no fused multiply-add).
struct Wire {
  // One byte each, at offsets 0 to 4; offsets 5 to 7 stay zero.
  std::uint8_t mcu, cu, status, prescale, gain;
  // Ten words in this order from offset 8: floats as bit patterns, unlatch and sweep as plain
  // counts.
  std::uint32_t trigger, bias, latch, fLow, fHigh, unlatch, start, stop, step, sweep;
};

std::array<std::uint8_t, 48> bytesOf(const Wire& w) {
  std::array<std::uint8_t, 48> b{};
  b[0] = w.mcu;
  b[1] = w.cu;
  b[2] = w.status;
  b[3] = w.prescale;
  b[4] = w.gain;
  const std::uint32_t words[] = {w.trigger, w.bias,  w.latch, w.fLow, w.fHigh,
                                 w.unlatch, w.start, w.stop,  w.step, w.sweep};
  for (int i = 0; i < 10; ++i) {
    // Lowest byte first: a word 0x11223344 in slot 0 fills offsets 8 to 11 with 44 33 22 11.
    for (int k = 0; k < 4; ++k) b[8 + 4 * i + k] = static_cast<std::uint8_t>(words[i] >> (8 * k));
  }
  return b;
}

// Two lowercase digits and a blank per byte, so a failed comparison shows which byte differs.
std::string hex(const std::array<std::uint8_t, 48>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
    s += ' ';
  }
  return s;
}

struct Case {
  const char* name;
  shared::LoadedChannelUnit channel;
  Wire want;
};

// Starts from the default channel for MCU 1, CU 1 and applies one edit; a capture-less lambda
// converts to this function pointer.
shared::LoadedChannelUnit with(void (*edit)(shared::LoadedChannelUnit&)) {
  shared::LoadedChannelUnit c = shared::DefaultChannel(1, 1);
  edit(c);
  return c;
}

TEST(ChannelUnitUpdateTest, ToUpdateMessageBytes) {
  const Case cases[] = {
      // Default channel: trigger 0.325 * 0.1 + 0.64; inverted, so 0 V goes out as -0.0.
      {"default",
       shared::DefaultChannel(1, 1),
       {1, 1, 0, 16, 1, 0x3F2C28F6, 0x80000000, 0x3D4CCCCD, 0x00000000, 0x501502F9, 100, 0x80000000, 0xBF800000,
        0xBDCCCCCD, 1}},
      // Inverted with 0.5 V and status 10: bias and sweep negated, latch keeps its sign.
      {"inverted",
       with([](shared::LoadedChannelUnit& c) {
         c.BiasV = 0.5f;
         c.BiasVStart = 0.1f;
         c.BiasVStop = 0.7f;
         c.BiasVStep = 0.05f;
         c.CuStatus = 10;
       }),
       {1, 1, 10, 16, 1, 0x3F2C28F6, 0xBF000000, 0x3D4CCCCD, 0x00000000, 0x501502F9, 100, 0xBDCCCCCD, 0xBF333333,
        0xBD4CCCCD, 1}},
      // 1.7 * 3.3 - 0.2 rounds to ...B9 when the product is rounded first
      // (a fused multiply-add would give ...B8).
      {"changed trigger",
       with([](shared::LoadedChannelUnit& c) {
         c.TriggerGain = 1.7f;
         c.TriggerV = 3.3f;
         c.TriggerOffset = -0.2f;
       }),
       {1, 1, 0, 16, 1, 0x40AD1EB9, 0x80000000, 0x3D4CCCCD, 0x00000000, 0x501502F9, 100, 0x80000000, 0xBF800000,
        0xBDCCCCCD, 1}},
      {"changed bias, not inverted, rack 2",
       with([](shared::LoadedChannelUnit& c) {
         c.McuID = 2;
         c.CuID = 5;
         c.Inverted = false;
         c.BiasV = 0.3f;
         c.BiasVStart = 0.1f;
         c.BiasVStop = 0.7f;
         c.BiasVStep = 0.05f;
         c.LatchV = -0.2f;
         c.LatchFLow = 10.0f;
         c.LatchFHigh = 2.5e9f;
         c.Prescale = 4;
         c.PgaGain = 7;
         c.UnlatchT = 1000;
         c.BiasSweepT = 3;
         c.CuStatus = 3;
       }),
       {2, 5, 3, 4, 7, 0x3F2C28F6, 0x3E99999A, 0xBE4CCCCD, 0x41200000, 0x4F1502F9, 1000, 0x3DCCCCCD, 0x3F333333,
        0x3D4CCCCD, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const shared::ChannelUnit unit(c.channel);
    const auto got = unit.ToUpdateMessage().ToBytes();
    EXPECT_EQ(hex(got), hex(bytesOf(c.want)));
  }
}

TEST(ChannelUnitUpdateTest, FromBytesReadsWhatToBytesWrote) {
  const auto msg = shared::ToUpdateMessage(shared::DefaultChannel(3, 12));
  const auto bytes = msg.ToBytes();
  const auto back = shared::ChannelUnitUpdate::FromBytes(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->ToBytes(), bytes);
  // The negative zero of an inverted default bias keeps its sign through the round trip.
  EXPECT_TRUE(std::signbit(back->BiasV));
  // A span of 47 bytes, one short, yields no message.
  EXPECT_FALSE(shared::ChannelUnitUpdate::FromBytes(std::span(bytes.data(), 47)).has_value());
}

}  // namespace
