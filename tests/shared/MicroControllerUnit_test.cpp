/*
 * Tests for the microcontroller record set and a single record. FromChannels derives one record
 * per nonzero rack from a channel list and keeps records already present. AddMCU refuses id 0 and
 * duplicates, and a record's setters show up in its JSON request form.
 */
#include "shared/MicroControllerUnit.hpp"

#include <gtest/gtest.h>

#include <string>

#include "helpers/Json.hpp"
#include "shared/ChannelUnit.hpp"

namespace {

// Turns an error into its text, or an empty string when there is none, so refusals compare as
// plain strings.
std::string errText(const helpers::Error& e) { return e ? e.Text() : ""; }

TEST(MicroControllerUnitsTest, FromChannelsMakesOneRecordPerNamedRack) {
  shared::Channels chs;
  // Twelve units on rack 1 plus one on rack 3 name two racks; rack 2 has no channel, so Get(2)
  // must stay null.
  for (std::uint8_t cu = 1; cu <= 12; ++cu) ASSERT_FALSE(chs.AddChannel(1, cu));
  ASSERT_FALSE(chs.AddChannel(3, 4));
  ASSERT_FALSE(chs.AddChannel(0, 2));  // rack 0: no microcontroller record, no error

  shared::MicroControllerUnits mcus;
  ASSERT_FALSE(mcus.AddMCU(1));
  const auto first = mcus.Get(1);
  // Rack 1 already has a record, so only rack 3's is created; the pointer comparison below shows
  // the old record was not replaced.
  mcus.FromChannels(chs);
  EXPECT_EQ(mcus.Size(), 2u);
  EXPECT_EQ(mcus.Get(1), first);  // an existing record is kept
  EXPECT_NE(mcus.Get(3), nullptr);
  EXPECT_EQ(mcus.Get(2), nullptr);
  EXPECT_EQ(mcus.Get(0), nullptr);

  const auto json = helpers::json::Encode(mcus.GetRequest());
  ASSERT_TRUE(json.Ok());
  // Keys are the rack ids as strings; every other field is zero or false because FromChannels only
  // creates records and sets nothing else.
  EXPECT_EQ(*json, R"({"1":{"mcuId":1,"mcuStatus":0,"error":0,"plllock":false,"major":0,"minor":0},)"
                   R"("3":{"mcuId":3,"mcuStatus":0,"error":0,"plllock":false,"major":0,"minor":0}})");
}

TEST(MicroControllerUnitsTest, AddMCURefusals) {
  shared::MicroControllerUnits mcus;
  EXPECT_EQ(errText(mcus.AddMCU(0)), "mcu id has to be between 1 and 256");
  EXPECT_FALSE(mcus.AddMCU(255));
  EXPECT_EQ(errText(mcus.AddMCU(255)), "mcu already exists");
}

TEST(MicroControllerUnitTest, SettersShowInApiForm) {
  shared::MicroControllerUnit mcu(2);
  mcu.SetStatus(100);
  mcu.SetFirmware(3, 9);
  mcu.SetPLLLocked(true);
  EXPECT_EQ(mcu.GetStatus(), 100);
  EXPECT_TRUE(mcu.IsPLLLocked());
  EXPECT_EQ(mcu.GetFirmware(), std::make_pair(std::uint8_t{3}, std::uint8_t{9}));
  const auto json = helpers::json::Encode(mcu.GetRequest());
  ASSERT_TRUE(json.Ok());
  EXPECT_EQ(*json, R"({"mcuId":2,"mcuStatus":100,"error":0,"plllock":true,"major":3,"minor":9})");
}

}  // namespace
