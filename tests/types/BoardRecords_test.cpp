/*
 * Checks the wire layout of the board records. It covers each field of the 60-byte channel-unit
 * record at its offset in little-endian order, the microcontroller record's bytes and its decoding
 * of 20- and 12-byte datagrams, and the two bytes of an MCU command.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <vector>

#include "types/McuCommand.hpp"
#include "types/UDPChannelUnitRcv.hpp"
#include "types/UDPMicrocontrollerRcv.hpp"

namespace {

TEST(UDPChannelUnitRcv, FieldsSitAtTheirOffsetsLittleEndian) {
  std::array<std::uint8_t, 60> b{};
  // Each byte holds its own offset, so a decoded value names the bytes it came from: 0x0b0a0908 is
  // bytes 8 to 11, least significant first.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  const auto r = types::UDPChannelUnitRcv::Decode(b.data());
  EXPECT_EQ(r.McuId, 0);
  EXPECT_EQ(r.CuId, 1);
  EXPECT_EQ(r.Status, 2);
  EXPECT_EQ(r.Error, 3);
  EXPECT_EQ(r.Prescale, 4);
  EXPECT_EQ(r.PgaGain, 5);
  EXPECT_EQ(r.Major, 6);
  EXPECT_EQ(r.Minor, 7);
  EXPECT_EQ(r.Sequence, 0x0b0a0908u);
  EXPECT_EQ(r.Counts, 0x0f0e0d0cu);
  // Floats are compared by bit pattern, which the byte pattern fixes exactly.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(r.MonitorV), 0x13121110u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(r.TriggerV), 0x17161514u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(r.BiasV), 0x1b1a1918u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(r.LatchV), 0x1f1e1d1cu);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(r.LatchFLow), 0x23222120u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(r.LatchFHigh), 0x27262524u);
  EXPECT_EQ(r.UnlatchT, 0x2b2a2928u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(r.BiasVStart), 0x2f2e2d2cu);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(r.BiasVStop), 0x33323130u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(r.BiasVStep), 0x37363534u);
  EXPECT_EQ(r.BiasSweepT, 0x3b3a3938u);

  std::array<std::uint8_t, 60> out{};
  r.Encode(out.data());
  // Re-encoding gives back all 60 bytes, so the encoder writes every field back to the offset it
  // was read from.
  EXPECT_EQ(out, b);
}

TEST(UDPChannelUnitRcv, SequenceBytes) {
  types::UDPChannelUnitRcv r;
  r.Sequence = 258;
  std::array<std::uint8_t, 60> out{};
  r.Encode(out.data());
  // 258 is 0x00000102, written low byte first at offsets 8 to 11.
  EXPECT_EQ(out[8], 0x02);
  EXPECT_EQ(out[9], 0x01);
  EXPECT_EQ(out[10], 0x00);
  EXPECT_EQ(out[11], 0x00);
}

TEST(UDPMicrocontrollerRcv, LengthsAndReservedBytes) {
  types::UDPMicrocontrollerRcv m;
  m.McuId = 1;
  m.Status = 100;
  m.Error = 7;
  m.PllLock = true;
  m.Temp1 = 1.25f;
  m.Temp2 = -0.5f;
  m.Major = 3;
  m.Minor = 9;
  std::array<std::uint8_t, 20> b{};
  // 0xAA marks any byte that Encode leaves untouched; only the first 16 bytes are checked.
  b.fill(0xAA);
  m.Encode(b.data());
  // 1.25f is 0x3FA00000 and -0.5f is 0xBF000000, hence 00 00 a0 3f and 00 00 00 bf; the last two
  // bytes are written as zero.
  const std::vector<std::uint8_t> expect = {1, 100, 7, 1, 0x00, 0x00, 0xa0, 0x3f, 0x00, 0x00, 0x00, 0xbf, 3, 9, 0, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.begin() + 16), expect);

  // A 20-byte datagram is read as its first 16 bytes.
  EXPECT_EQ(types::UDPMicrocontrollerRcv::Decode(b.data(), 20), m);
  // A 12-byte datagram reports firmware 0.0.
  const auto shortRec = types::UDPMicrocontrollerRcv::Decode(b.data(), 12);
  EXPECT_EQ(shortRec.Major, 0);
  EXPECT_EQ(shortRec.Minor, 0);
  // Temp2 sits in bytes 8 to 11, which a 12-byte datagram still holds.
  EXPECT_EQ(shortRec.Temp2, -0.5f);
}

TEST(McuCommand, Bytes) {
  const auto b = types::McuCommand{2, types::mcucmd::Off}.ToBytes();
  EXPECT_EQ(b[0], 2);
  EXPECT_EQ(b[1], 100);
}

}  // namespace
