/*
 * Tests shared::ChannelUnit and shared::Channels: rank arithmetic, effective bias resistance, gain
 * codes, request checks and member order, unchecked file restore, the channel collection, the
 * shared change count and the cached API encoding. Requests carry bias as current, which the
 * channel stores as voltage through the resistance in force; files carry the voltages themselves.
 * Most cases decode JSON with record(), apply it to a fresh default channel and inspect Load() or
 * the exact error text.
 */
#include "shared/ChannelUnit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "helpers/Json.hpp"
#include "support/LogCapture.hpp"

namespace {

using shared::ChannelUnit;
using shared::LoadedChannelUnit;

// Every biasI range message ends with this text, after the limit in microamps.
const std::string kBiasIRange = " uA. (to reverse bias please check the invert setting in the channel configuration)";

// A decode error fails the test, but the record is still returned so the case runs on and reports
// its own check too.
dto::ChannelUnit record(const std::string& json) {
  dto::ChannelUnit rec;
  const helpers::Error e = helpers::json::DecodeText(json, rec);
  EXPECT_FALSE(e) << json << ": " << e.Text();
  return rec;
}

// No error reads as "", so a case that must pass compares against an empty text.
std::string errText(const helpers::Error& e) { return e ? e.Text() : ""; }

TEST(ChannelRankTest, RackArithmeticWrapsInEightBits) {
  struct {
    std::uint8_t mcu, cu;
    std::uint32_t rank;
  } cases[] = {{1, 1, 1},  {1, 12, 12},  {2, 1, 13},    {2, 12, 24},
               {3, 5, 29}, {0, 1, 3061}, {0, 12, 3072}, {255, 12, 3060}};
  // Rank is (mcu − 1) × 12 + cu, with mcu − 1 taken in eight bits: (2, 1) gives 13, (0, 1) wraps
  // to 255 × 12 + 1 = 3061, and (255, 12) gives 254 × 12 + 12 = 3060.
  for (const auto& c : cases) {
    EXPECT_EQ(shared::Rank(c.mcu, c.cu), c.rank) << int(c.mcu) << "/" << int(c.cu);
    EXPECT_EQ(ChannelUnit(c.mcu, c.cu).GetRank(), c.rank);
  }
}

TEST(ChannelResistanceTest, EffectiveResistanceAndConversions) {
  struct {
    float rb, rc, rs, rp;
    std::uint32_t bits;  // expected R
  } cases[] = {
      {69900, 0, 0, 0, 0x47888600},                 // R = Rb = 69900
      {69900, 1000, 50, 0, 0x478A9300},             // Rp 0: Rb + Rc + Rs = 70950
      {100000, 0, 1000, -5, 0x47C54400},            // Rp below 0 counts as none: 101000
      {69900, 1000, 50, 50, 0x480A8680},            // Rp = Rs: 2 (Rb + Rc) + Rp = 141850
      {100000, 250.5f, 1200, 3300.3f, 0x4806AB7A},  // general case, in the fixed order
      // Values where every other order of the same operations gives other
      // bits: (Rb + Rc) + Rs, not Rb + (Rc + Rs) (0x48215599) ...
      {159626.3f, 3012.9f, 2567.2f, 0, 0x4821559A},
      // ... and ((Rp + (Rb + Rc)) * (Rs / Rp) + Rb) + Rc.
      {127639.0f, 1170.1f, 3607.6f, 4583.8f, 0x4864506B},
  };
  for (const auto& c : cases) {
    // Compared by bit pattern, so any change in the order of float operations shows.
    const float r = shared::EffectiveResistance(c.rb, c.rc, c.rs, c.rp);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(r), c.bits) << r;
  }

  // Current <-> voltage through R of the moment: 100 uA over 69900 Ohm is 6.99 V
  // and reads back as the same current.
  ChannelUnit ch(1, 1);
  EXPECT_FALSE(ch.ParseRequest(record(R"({"biasI": 0.0001})")));
  EXPECT_EQ(ch.Load().BiasV, 6.99f);
  EXPECT_EQ(*ch.GetRequest().BiasI, 0.0001f);
  // A new resistor changes the reported current, not the stored voltage.
  EXPECT_FALSE(ch.ParseRequest(record(R"({"resistorBias": 139800})")));
  EXPECT_EQ(ch.Load().BiasV, 6.99f);
  // After the new resistor, the same 6.99 V reads as 6.99 / 139800, about 50 µA.
  EXPECT_EQ(*ch.GetRequest().BiasI, 6.99f / 139800.0f);
}

TEST(GainTest, TextToCode) {
  struct {
    const char* text;
    std::uint8_t code;
    const char* err;
  } cases[] = {
      {"0.125", 0, ""},
      {"0.25", 1, ""},
      {"0.3", 1, ""},  // between two powers of two: the lower code
      {"1", 3, ""},
      {"2", 4, ""},
      {"3", 4, ""},
      {"+2", 4, ""},
      {"64", 9, ""},
      {"128", 10, ""},
      {"1e2", 9, ""},
      {"0.1", 3, "set gain outside bounds 0.125 - 128 setting gain to 1"},
      {"129", 3, "set gain outside bounds 0.125 - 128 setting gain to 1"},
      {"-1", 3, "set gain outside bounds 0.125 - 128 setting gain to 1"},
      {"NaN", 3, "set gain outside bounds 0.125 - 128 setting gain to 1"},
      {"nan", 3, "set gain outside bounds 0.125 - 128 setting gain to 1"},
      {"Inf", 3, "set gain outside bounds 0.125 - 128 setting gain to 1"},
      {"abc", 3, "error converting gain string to float setting gain to 1"},
      {"", 3, "error converting gain string to float setting gain to 1"},
      {" 2", 3, "error converting gain string to float setting gain to 1"},
      {"2x", 3, "error converting gain string to float setting gain to 1"},
      {"+-2", 3, "error converting gain string to float setting gain to 1"},
      {"1e400", 3, "error converting gain string to float setting gain to 1"},
  };
  for (const auto& c : cases) {
    // Gains are powers of two from 0.125 (code 0) to 128 (code 10), so 1 is code 3, and "1e2" =
    // 100 falls between 64 and 128 and takes 9. Text that does not convert fully or overflows, and
    // values out of bounds or not finite, give code 3 with an error.
    const auto [code, err] = shared::GAIN2INT(c.text);
    EXPECT_EQ(int(code), int(c.code)) << '"' << c.text << '"';
    EXPECT_EQ(errText(err), c.err) << '"' << c.text << '"';
  }
}

TEST(GainTest, CodeToText) {
  const char* want[] = {"0.125", "0.25", "0.5", "1", "2", "4", "8", "16", "32", "64", "128"};
  for (int code = 0; code <= 10; ++code) {
    EXPECT_EQ(shared::INT2GAIN(static_cast<std::uint8_t>(code)), want[code]);
    // Every text reads back as its own code.
    EXPECT_EQ(int(shared::GAIN2INT(want[code]).first), code);
  }
  // Codes above 10 print as the largest gain.
  EXPECT_EQ(shared::INT2GAIN(11), "128");
  EXPECT_EQ(shared::INT2GAIN(255), "128");
}

// Every refusal of an API record, with its exact text, applied to a default channel.
TEST(ChannelParseRequestTest, RangeMessages) {
  struct {
    const char* json;
    std::string err;
  } cases[] = {
      {R"({"triggerV": 11})", "triggerV is out of range -10 to 10V"},
      {R"({"triggerV": -10.001})", "triggerV is out of range -10 to 10V"},
      {R"({"latchV": 10.5})", "latchV is out of range -10 to 10V"},
      {R"({"latchV": -11})", "latchV is out of range -10 to 10V"},
      {R"({"unlatchT": 0})", "unlatchT is out of range 1 to 1000 sequences"},
      {R"({"unlatchT": 1001})", "unlatchT is out of range 1 to 1000 sequences"},
      {R"({"pgaGain": "abc"})", "error converting gain string to float setting gain to 1"},
      {R"({"pgaGain": "0.1"})", "set gain outside bounds 0.125 - 128 setting gain to 1"},
      {R"({"biasSweepT": 0})", "bias sweep time has to be at least 1"},
      {R"({"biasI": 0.00015})", "biasI is out of range 0 to 143.06152" + kBiasIRange},
      {R"({"biasI": -0.000001})", "biasI is out of range 0 to 143.06152" + kBiasIRange},
      {R"({"biasIStart": 0.0002})", "biasIStart is out of range 0 to 143.06152" + kBiasIRange},
      {R"({"biasIStop": 0.0002})", "biasIStop is out of range 0 to 143.06152" + kBiasIRange},
      {R"({"biasIStep": -0.0001})", "biasIStep is out of range 0 to 143.06152" + kBiasIRange},
      // The limit follows the new resistor; large limits are written in exponent form.
      {R"({"resistorBias": 1, "biasI": 11})", "biasI is out of range 0 to 1e+07" + kBiasIRange},
      {R"({"biasIStart": 0.00001, "biasIStop": 0.00001})",
       "IV Sweep with range settings Start: 1e-05 , Stop: 1e-05 and Step: 1.4306152e-06 is invalid."},
      {R"({"biasIStep": 0.0001})",
       "IV Sweep with range settings Start: 0 , Stop: 1.4306152e-05 and Step: 0.0001 is invalid."},
      {R"({"resistorBias": 0})",
       "resistors give an effective bias resistance of 0 Ohm; it has to be finite and above 0"},
      {R"({"resistorBias": -5})",
       "resistors give an effective bias resistance of -5 Ohm; it has to be finite and above 0"},
      {R"({"resistorBias": 3e38, "resistorSeries": 3e38})",
       "resistors give an effective bias resistance of +Inf Ohm; it has to be finite and above 0"},
  };
  // The current limit is 10 V over the default 69900 Ohm, 143.06152 µA; with resistorBias 1 it
  // becomes 1e+07 µA. The default sweep of 0 to 1 V by 0.1 V reads as 0 to 1.4306152e-05 A by
  // 1.4306152e-06 A, so start equal to stop, or a step above the range, is refused. 3e38 + 3e38
  // overflows a float to +Inf.
  for (const auto& c : cases) {
    ChannelUnit ch(1, 1);
    EXPECT_EQ(errText(ch.ParseRequest(record(c.json))), c.err) << c.json;
  }
}

// The sweep is valid up to a step as large as the whole range.
TEST(ChannelParseRequestTest, SweepStepUpToTheRange) {
  ChannelUnit equal(1, 1);
  EXPECT_FALSE(equal.ParseRequest(record(R"({"biasIStart": 0, "biasIStop": 0.00001, "biasIStep": 0.00001})")));
  const auto l = equal.Load();
  // The accepted step, stored as voltage, still equals the stored range and stays above zero.
  EXPECT_EQ(l.BiasVStep, l.BiasVStop - l.BiasVStart);
  EXPECT_GT(l.BiasVStep, 0.0f);

  ChannelUnit over(1, 1);
  const std::string err =
      errText(over.ParseRequest(record(R"({"biasIStart": 0, "biasIStop": 0.00001, "biasIStep": 0.0000100001})")));
  EXPECT_EQ(err.rfind("IV Sweep with range settings Start: 0 , Stop: 1e-05 and Step: ", 0), 0u) << err;
  // A refused sweep stores none of its three values.
  EXPECT_EQ(over.Load().BiasVStep, ChannelUnit(1, 1).Load().BiasVStep);  // nothing of the sweep stored
}

TEST(ChannelParseRequestTest, AcceptedValues) {
  struct {
    const char* json;
    void (*check)(const LoadedChannelUnit&);
  } cases[] = {
      {R"({"biasI": 0})", [](const LoadedChannelUnit& c) { EXPECT_EQ(c.BiasV, 0.0f); }},
      {R"({"biasI": 0.00014306152})", [](const LoadedChannelUnit& c) { EXPECT_NEAR(c.BiasV, 10.0f, 1e-5); }},
      {R"({"resistorBias": 100000, "biasI": 0.0001})", [](const LoadedChannelUnit& c) { EXPECT_EQ(c.BiasV, 10.0f); }},
      {R"({"biasIStep": 0})", [](const LoadedChannelUnit& c) { EXPECT_EQ(c.BiasVStep, 0.0f); }},
      {R"({"triggerV": -10, "latchV": 10, "unlatchT": 1000})",
       [](const LoadedChannelUnit& c) {
         EXPECT_EQ(c.TriggerV, -10.0f);
         EXPECT_EQ(c.LatchV, 10.0f);
         EXPECT_EQ(c.UnlatchT, 1000u);
       }},
      {R"({"pgaGain": 2})", [](const LoadedChannelUnit& c) { EXPECT_EQ(c.PgaGain, 1); }},
      {R"({"pgaGain": "2"})", [](const LoadedChannelUnit& c) { EXPECT_EQ(c.PgaGain, 4); }},
      {R"({"cuStatus": 5})", [](const LoadedChannelUnit& c) { EXPECT_EQ(c.CuStatus, 0); }},
      {R"({"cuStatus": 1})", [](const LoadedChannelUnit& c) { EXPECT_EQ(c.CuStatus, 0); }},
      {R"({"cuStatus": 10})", [](const LoadedChannelUnit& c) { EXPECT_EQ(c.CuStatus, 10); }},
      {R"({"mcuId": 4, "cuId": 9})",
       [](const LoadedChannelUnit& c) {
         EXPECT_EQ(c.McuID, 1);
         EXPECT_EQ(c.CuID, 1);
       }},
      {R"({"initialized": true, "powered": false, "debug": true, "major": 2, "minor": 7})",
       [](const LoadedChannelUnit& c) {
         EXPECT_TRUE(c.Initialized);
         EXPECT_FALSE(c.Powered);
         EXPECT_TRUE(c.Debug);
         EXPECT_EQ(c.Major, 2);
         EXPECT_EQ(c.Minor, 7);
       }},
  };
  // A bare number for pgaGain leaves the default code 1, while the text "2" sets code 4; status 1
  // and 5 leave the default 0 while 10 is stored; mcuId and cuId in a request do not move the
  // channel.
  for (const auto& c : cases) {
    ChannelUnit ch(1, 1);
    EXPECT_FALSE(ch.ParseRequest(record(c.json))) << c.json;
    SCOPED_TRACE(c.json);
    c.check(ch.Load());
  }
}

// The first failing member ends the request; members before it stay applied,
// members after it are not.
TEST(ChannelParseRequestTest, StopsAtFirstFailureKeepingEarlierMembers) {
  struct {
    const char* json;
    void (*check)(const LoadedChannelUnit&);
  } cases[] = {
      {R"({"latchV": 0.2, "triggerV": 11, "prescale": 4})",
       [](const LoadedChannelUnit& c) {
         EXPECT_EQ(c.Prescale, 4);    // before triggerV in the fixed order
         EXPECT_EQ(c.LatchV, 0.05f);  // after it
       }},
      {R"({"unlatchT": 5000, "triggerOffset": 0.5, "pgaGain": "4"})",
       [](const LoadedChannelUnit& c) {
         // unlatchT 5000 is refused: triggerOffset, earlier in the order, is kept, and pgaGain,
         // later, keeps code 1.
         EXPECT_EQ(c.TriggerOffset, 0.5f);
         EXPECT_EQ(c.PgaGain, 1);
       }},
      {R"({"pgaGain": "abc", "inverted": false})",
       [](const LoadedChannelUnit& c) {
         EXPECT_EQ(c.PgaGain, 3);  // the fallback gain is stored before the failure
         EXPECT_TRUE(c.Inverted);
       }},
      {R"({"biasI": 0.0001, "biasIStart": 0.00002, "biasIStop": 0.00001})",
       [](const LoadedChannelUnit& c) {
         EXPECT_EQ(c.BiasV, 6.99f);      // stored at once
         EXPECT_EQ(c.BiasVStart, 0.0f);  // nothing of the sweep
         EXPECT_EQ(c.BiasVStop, 1.0f);
       }},
      {R"({"resistorBias": -10, "resistorCryo": 10, "biasSweepT": 4})",  // R = 0
       [](const LoadedChannelUnit& c) {
         EXPECT_EQ(c.ResistorBias, 69900.0f);  // the resistors are kept as a set
         EXPECT_EQ(c.ResistorCryo, 0.0f);
         // Rb −10 plus Rc 10 gives R = 0, so the set is refused, and biasSweepT, which follows,
         // keeps its default 1.
         EXPECT_EQ(c.BiasSweepT, 1u);
       }},
  };
  for (const auto& c : cases) {
    ChannelUnit ch(1, 1);
    EXPECT_TRUE(ch.ParseRequest(record(c.json))) << c.json;
    SCOPED_TRACE(c.json);
    c.check(ch.Load());
  }
}

TEST(ChannelParseRequestTest, InvalidStoredSweepFailsEveryRequestAfterApplyingIt) {
  ChannelUnit ch(1, 1);
  // A start above stop is stored unchecked; every later request then checks the stored sweep and
  // fails, after applying its own members.
  ch.StartDelayedIV(0.00002f, 0.00001f, 0.000001f, 25);
  const auto err = ch.ParseRequest(record(R"({"prescale": 8})"));
  EXPECT_EQ(errText(err).rfind("IV Sweep with range settings Start: ", 0), 0u) << errText(err);
  EXPECT_EQ(ch.Load().Prescale, 8);
}

TEST(ChannelUnitTest, GainSetterKeepsOldCodeOnRefusal) {
  ChannelUnit ch(1, 1);
  // 8 is 0.125 × 2^6, so code 6; refused texts keep it, whereas ParseRequest stores the fallback
  // code 3.
  EXPECT_FALSE(ch.SetPgaGain("8"));
  EXPECT_EQ(ch.Load().PgaGain, 6);
  EXPECT_EQ(errText(ch.SetPgaGain("abc")), "error converting gain string to float setting gain to 1");
  EXPECT_EQ(errText(ch.SetPgaGain("500")), "set gain outside bounds 0.125 - 128 setting gain to 1");
  EXPECT_EQ(ch.Load().PgaGain, 6);
}

TEST(ChannelUnitTest, DelayedIVAndStatus) {
  ChannelUnit ch(1, 1);
  ch.StartDelayedIV(0.00002f, 0.00001f, 0.000001f, 25);  // start above stop is not checked here
  auto c = ch.Load();
  EXPECT_EQ(c.BiasSweepT, 2u);
  EXPECT_EQ(c.CuStatus, 10);
  // Currents become voltages through the default 69900 Ohm, and the call also sets status 10.
  EXPECT_EQ(c.BiasVStart, 0.00002f * 69900.0f);
  EXPECT_EQ(c.BiasVStop, 0.00001f * 69900.0f);
  ch.StartDelayedIV(0, 0, 0, 9);
  EXPECT_EQ(ch.Load().BiasSweepT, 0u);

  ch.SetStatus(1);  // reported-only codes are never stored
  EXPECT_EQ(ch.GetStatus(), 10);
  ch.SetStatus(200);
  EXPECT_EQ(ch.GetStatus(), 10);
  ch.SetStatus(3);
  EXPECT_EQ(ch.GetStatus(), 3);
  ch.SetStatus(0);
  EXPECT_EQ(ch.GetStatus(), 0);
}

TEST(ChannelFormsTest, DefaultChannelApiJson) {
  const auto json = helpers::json::Encode(ChannelUnit(1, 1).GetRequest());
  ASSERT_TRUE(json.Ok()) << json.Err().Text();
  // The API form carries status, power, debug and firmware, and bias as current: biasIStop is 1 V
  // / 69900 Ohm = 0.000014306152 A. Gain is text and latchFHigh is written in full.
  EXPECT_EQ(*json,
            R"({"mcuId":1,"cuId":1,"prescale":16,"triggerV":0.1,"triggerOffset":0.64,"triggerGain":0.325,)"
            R"("latchV":0.05,"latchFLow":0,"latchFHigh":10000000000,"unlatchT":100,"pgaGain":"0.25",)"
            R"("inverted":true,"initialized":false,"powered":true,"cuStatus":0,"debug":false,"major":0,"minor":0,)"
            R"("resistorBias":69900,"resistorCryo":0,"resistorSeries":0,"resistorParallel":0,)"
            R"("biasI":0,"biasIStart":0,"biasIStop":0.000014306152,"biasIStep":0.0000014306152})");
}

TEST(ChannelFormsTest, DefaultChannelFileJson) {
  const auto json = helpers::json::Encode(ChannelUnit(2, 3).GetFile());
  ASSERT_TRUE(json.Ok()) << json.Err().Text();
  // The file form drops status, power, debug and firmware and carries bias as the stored voltages.
  EXPECT_EQ(*json, R"({"mcuId":2,"cuId":3,"prescale":16,"triggerV":0.1,"triggerOffset":0.64,"triggerGain":0.325,)"
                   R"("latchV":0.05,"latchFLow":0,"latchFHigh":10000000000,"unlatchT":100,"pgaGain":"0.25",)"
                   R"("inverted":true,"resistorBias":69900,"resistorCryo":0,"resistorSeries":0,"resistorParallel":0,)"
                   R"("biasV":0,"biasVStart":0,"biasVStop":1,"biasVStep":0.1})");
}

TEST(ChannelParseFileTest, StoresWithoutChecksInOrder) {
  ChannelUnit ch(1, 1);
  // triggerV 50 and unlatchT 0, which a request would refuse, are stored; gain "16" is code 7;
  // sweep start, sweep time and power are not taken from the file.
  EXPECT_FALSE(ch.ParseFile(
      record(R"({"mcuId": 2, "cuId": 4, "triggerV": 50, "unlatchT": 0, "pgaGain": "16", "inverted": false,)"
             R"( "resistorSeries": 100, "biasV": 0.4, "biasVStart": 0.2, "biasSweepT": 9, "powered": false})")));
  const auto c = ch.Load();
  EXPECT_EQ(c.McuID, 2);
  EXPECT_EQ(c.CuID, 4);
  EXPECT_EQ(c.TriggerV, 50.0f);
  EXPECT_EQ(c.UnlatchT, 0u);
  EXPECT_EQ(c.PgaGain, 7);
  EXPECT_FALSE(c.Inverted);
  EXPECT_EQ(c.ResistorSeries, 100.0f);
  EXPECT_EQ(c.BiasV, 0.4f);
  EXPECT_EQ(c.BiasVStart, 0.0f);  // sweep voltages are not restored
  EXPECT_EQ(c.BiasSweepT, 1u);
  EXPECT_TRUE(c.Powered);

  // A gain text that does not convert stores code 3 and ends the record there.
  ChannelUnit other(1, 1);
  EXPECT_EQ(errText(other.ParseFile(record(R"({"pgaGain": "x", "inverted": false, "biasV": 0.3})"))),
            "error converting gain string to float setting gain to 1");
  EXPECT_EQ(other.Load().PgaGain, 3);
  EXPECT_TRUE(other.Load().Inverted);
  EXPECT_EQ(other.Load().BiasV, 0.0f);

  // Resistors that give no usable R are refused as a set, and the record ends there.
  ChannelUnit zeroR(1, 1);
  // The first record gives R = 0 + 5 = 5 and is stored; in the second, Rb −5 plus the kept Rs 5
  // gives R = 0, so the set is refused and biasV 0.9 is never applied.
  EXPECT_FALSE(zeroR.ParseFile(record(R"({"resistorBias": 0, "resistorSeries": 5, "biasV": 0.3})")));  // R = 5
  EXPECT_EQ(errText(zeroR.ParseFile(record(R"({"resistorBias": -5, "biasV": 0.9})"))),
            "resistors give an effective bias resistance of 0 Ohm; it has to be finite and above 0");
  EXPECT_EQ(zeroR.Load().ResistorBias, 0.0f);
  EXPECT_EQ(zeroR.Load().ResistorSeries, 5.0f);
  EXPECT_EQ(zeroR.Load().BiasV, 0.3f);
}

TEST(ChannelsTest, AddChannelAndDebugChannel) {
  shared::Channels chs;
  // (2, 1) is rank 13, and (0, 12) is rank 3072 by the eight-bit wrap.
  EXPECT_FALSE(chs.AddChannel(1, 1));
  EXPECT_FALSE(chs.AddChannel(2, 1));
  EXPECT_FALSE(chs.AddChannel(0, 12));
  EXPECT_EQ(errText(chs.AddChannel(1, 13)), "channel id has to be between 1 and 12");
  EXPECT_EQ(errText(chs.AddChannel(1, 0)), "channel id has to be between 1 and 12");
  EXPECT_EQ(errText(chs.AddChannel(2, 1)), "channel already exists");
  ASSERT_NE(chs.Get(13), nullptr);
  ASSERT_NE(chs.Get(3072), nullptr);
  EXPECT_EQ(chs.Size(), 3u);

  // Only one channel is in debug at a time; choosing another clears the first.
  EXPECT_FALSE(chs.SetDebugChannel(13));
  EXPECT_TRUE(chs.Get(13)->IsDebug());
  EXPECT_FALSE(chs.SetDebugChannel(1));
  EXPECT_FALSE(chs.Get(13)->IsDebug());
  EXPECT_TRUE(chs.Get(1)->IsDebug());
  EXPECT_EQ(errText(chs.SetDebugChannel(7)), "channel doesnt exist");
  // After the refused rank 7 no channel is left in debug, and nullopt is accepted.
  for (const auto& [rank, ch] : chs.All()) EXPECT_FALSE(ch->IsDebug()) << rank;
  EXPECT_FALSE(chs.SetDebugChannel(std::nullopt));
}

TEST(ChannelsTest, ParseRequestNamesOnlyExistingChannels) {
  shared::Channels chs;
  ASSERT_FALSE(chs.AddChannel(1, 1));
  ASSERT_FALSE(chs.AddChannel(1, 2));
  dto::ChannelUnitMap recs;
  recs[1] = record(R"({"prescale": 2})");
  recs[5] = record(R"({"prescale": 3})");
  // Rank 5 is unknown, so the whole map is refused before any record is applied.
  EXPECT_EQ(errText(chs.ParseRequest(recs)), "channel doesnt exist");
  EXPECT_EQ(chs.Get(1)->Load().Prescale, 16);  // nothing applied

  recs.erase(5);
  recs[2] = record(R"({"triggerV": 20})");
  // Rank 1 is applied before rank 2 fails, and its change stays.
  EXPECT_EQ(errText(chs.ParseRequest(recs)), "triggerV is out of range -10 to 10V");
  EXPECT_EQ(chs.Get(1)->Load().Prescale, 2);
}

TEST(ChannelsTest, ParseFileBuildsChannelsFromRecordIds) {
  dto::ChannelUnitMap recs;
  // Channels come from each record's mcuId and cuId, not from the map key: key 7 becomes rank 3,
  // and (0, 2) becomes rank 3062.
  recs[7] = record(R"({"mcuId": 1, "cuId": 3, "prescale": 5})");
  recs[8] = record(R"({"cuId": 8, "prescale": 5})");   // no mcuId: skipped
  recs[9] = record(R"({"mcuId": 1, "prescale": 5})");  // no cuId: skipped
  recs[13] = record(R"({"mcuId": 2, "cuId": 1, "pgaGain": "bad", "inverted": false})");
  recs[14] = record(R"({"mcuId": 0, "cuId": 2})");
  shared::Channels chs;
  ASSERT_FALSE(chs.AddChannel(1, 3));  // replaced by the record's fresh channel
  const auto old = chs.Get(3);
  testsupport::LogCapture log;
  // ParseFile reports no error although records were skipped or refused; those only show in the
  // log.
  EXPECT_FALSE(chs.ParseFile(recs));
  // Every record that was skipped or refused is named in the log.
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" ERROR channel record without mcuId or cuId skipped key=8"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" ERROR channel record without mcuId or cuId skipped key=9"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" ERROR channel record refused in part key=13 "
                          "error=\"error converting gain string to float setting gain to 1\""),
            std::string::npos)
      << lines[2];
  EXPECT_EQ(chs.Size(), 3u);
  ASSERT_NE(chs.Get(3), nullptr);
  // The earlier channel is replaced by a new object, so fields the record omits are back at their
  // defaults, as UnlatchT 100 shows.
  EXPECT_NE(chs.Get(3), old);
  EXPECT_EQ(chs.Get(3)->Load().Prescale, 5);
  EXPECT_EQ(chs.Get(3)->Load().UnlatchT, 100u);
  ASSERT_NE(chs.Get(13), nullptr);  // a refused record still leaves its channel
  EXPECT_EQ(chs.Get(13)->Load().PgaGain, 3);
  EXPECT_TRUE(chs.Get(13)->Load().Inverted);
  EXPECT_NE(chs.Get(3062), nullptr);

  const auto file = chs.GetFile();
  ASSERT_EQ(file.size(), 3u);
  // The file map is keyed by rank.
  EXPECT_EQ(*file.at(13).McuId, 2);
}

// Readers that keep copies of the channels reload them when the change
// count moved: every change must move it, and reading must not.
TEST(ChannelUnitTest, EveryChangeMovesTheChangeCount) {
  shared::ChannelUnit ch(1, 1);
  dto::ChannelUnit five, seven;
  five.Prescale = 5;
  seven.Prescale = 7;
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"StartDelayedIV", [&] { ch.StartDelayedIV(0.0f, 1e-6f, 1e-7f, 100); }},
      {"SetStatus", [&] { ch.SetStatus(3); }},
      {"SetPowered", [&] { ch.SetPowered(!ch.Load().Powered); }},
      {"SetFirmware", [&] { ch.SetFirmware(3, 4); }},
      {"EnableDebug", [&] { ch.EnableDebug(true); }},
      {"SetPgaGain", [&] { ASSERT_FALSE(ch.SetPgaGain("2")); }},
      {"ParseRequest", [&] { (void)ch.ParseRequest(five); }},
      {"ParseFile", [&] { (void)ch.ParseFile(seven); }},
  };
  // Each mutator runs once on the same channel, and the shared count from ChannelChanges().Now()
  // must be higher afterwards.
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    const std::uint64_t before = shared::ChannelChanges().Now();
    change();
    EXPECT_GT(shared::ChannelChanges().Now(), before);
  }
  const std::uint64_t before = shared::ChannelChanges().Now();
  (void)ch.Load();
  (void)ch.GetRequest();
  (void)ch.GetFile();
  // Reading the channel in any form leaves the count unchanged.
  EXPECT_EQ(shared::ChannelChanges().Now(), before);
}

}  // namespace

// The encoded API form of a channel map is kept between reads; every way the
// model changes a channel or the map must make the next read show the
// change, and a write that leaves every field as it was keeps the encoding.
TEST(ChannelsRequestJSONTest, EveryChangeShowsInTheNextRead) {
  struct Case {
    const char* path;
    std::function<void(shared::Channels&)> change;
    bool changes;  // whether the fields (or the map) end up different
  };
  // Every case edits rank 1, the channel for MCU 1, CU 1.
  const auto one = [](shared::Channels& chs) { return chs.Get(1); };
  const std::vector<Case> cases = {
      {"ParseRequest (setSettings, per-channel setters)",
       [&](shared::Channels& c) { (void)one(c)->ParseRequest(record(R"({"triggerV": 0.2})")); }, true},
      {"ParseRequest refused part-way keeps what came first",
       [&](shared::Channels& c) { (void)one(c)->ParseRequest(record(R"({"prescale": 3, "triggerV": 20})")); }, true},
      {"ParseRequest of the values in force",
       [&](shared::Channels& c) { (void)one(c)->ParseRequest(record(R"({"prescale": 16, "triggerV": 0.1})")); }, false},
      {"ParseFile of a channel in the map",
       [&](shared::Channels& c) { (void)one(c)->ParseFile(record(R"({"biasV": 1})")); }, true},
      {"SetPgaGain", [&](shared::Channels& c) { (void)one(c)->SetPgaGain("4"); }, true},
      {"SetPgaGain refused", [&](shared::Channels& c) { (void)one(c)->SetPgaGain("x"); }, false},
      {"StartDelayedIV (startIV)", [&](shared::Channels& c) { one(c)->StartDelayedIV(0, 0.00001f, 0.000001f, 100); },
       true},
      {"SetStatus (stopIV)", [&](shared::Channels& c) { one(c)->SetStatus(3); }, true},
      {"SetStatus of a code only a board reports", [&](shared::Channels& c) { one(c)->SetStatus(200); }, false},
      {"SetPowered off (MCU link)", [&](shared::Channels& c) { one(c)->SetPowered(false); }, true},
      {"SetPowered as it is", [&](shared::Channels& c) { one(c)->SetPowered(true); }, false},
      {"SetFirmware (CU link)", [&](shared::Channels& c) { one(c)->SetFirmware(2, 7); }, true},
      {"SetFirmware as it is", [&](shared::Channels& c) { one(c)->SetFirmware(0, 0); }, false},
      {"EnableDebug", [&](shared::Channels& c) { one(c)->EnableDebug(true); }, true},
      {"SetDebugChannel (setChannelLog)", [&](shared::Channels& c) { (void)c.SetDebugChannel(2); }, true},
      {"Channels::ParseRequest",
       [&](shared::Channels& c) {
         dto::ChannelUnitMap recs;
         recs[2] = record(R"({"latchV": 0.07})");
         (void)c.ParseRequest(recs);
       },
       true},
      {"Channels::ParseFile replaces a channel",
       [&](shared::Channels& c) {
         dto::ChannelUnitMap recs;
         recs[3] = record(R"({"mcuId": 1, "cuId": 3, "prescale": 5})");
         (void)c.ParseFile(recs);
       },
       true},
      {"AddChannel", [&](shared::Channels& c) { (void)c.AddChannel(2, 1); }, true},
      {"Clear", [&](shared::Channels& c) { c.Clear(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    shared::Channels chs;
    // Three channels, at ranks 1 to 3, exist before each change.
    for (std::uint8_t cu = 1; cu <= 3; ++cu) ASSERT_FALSE(chs.AddChannel(1, cu));
    const auto before = chs.RequestJSON();
    ASSERT_TRUE(before.Ok());
    const auto again = chs.RequestJSON();
    ASSERT_TRUE(again.Ok());
    // The result is dereferenced twice to reach the text, so this compares what RequestJSON hands
    // back: with no change in between, both reads must share one encoding.
    EXPECT_EQ(*before, *again) << "kept while nothing changes";

    c.change(chs);
    const auto after = chs.RequestJSON();
    ASSERT_TRUE(after.Ok());
    const auto fresh = helpers::json::Encode(chs.GetRequest());
    ASSERT_TRUE(fresh.Ok());
    // After any change, the held text must equal a fresh encoding of GetRequest.
    EXPECT_EQ(**after, *fresh);
    if (c.changes) {
      EXPECT_NE(**after, **before);
    } else {
      // Values in force, a refused gain, status 200, and power or firmware as they already are
      // must hand back the same held encoding as before.
      EXPECT_EQ(*after, *before) << "a write that changed nothing keeps the encoding";
    }
  }
}

// A change made while the form is being encoded is never hidden behind the
// encoding it raced with.
TEST(ChannelsRequestJSONTest, AChangeDuringReadsIsNeverLost) {
  shared::Channels chs;
  for (std::uint8_t cu = 1; cu <= 12; ++cu) ASSERT_FALSE(chs.AddChannel(1, cu));
  std::atomic<bool> stop{false};
  // The reader keeps encoding while the main thread changes all twelve channels, so an encoding
  // can start before a change and finish after it.
  std::thread reader([&] {
    while (!stop.load()) (void)chs.RequestJSON();
  });
  int stale = 0;
  for (std::uint8_t prescale = 1; prescale <= 200; ++prescale) {
    for (std::uint32_t rank = 1; rank <= 12; ++rank) {
      dto::ChannelUnit rec;
      rec.Prescale = prescale;
      (void)chs.Get(rank)->ParseRequest(rec);
    }
    const auto json = chs.RequestJSON();
    const auto fresh = helpers::json::Encode(chs.GetRequest());
    // A read after the twelve changes that does not match a fresh encoding counts as stale.
    if (!json.Ok() || !fresh.Ok() || **json != *fresh) ++stale;
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(stale, 0);
}

// A value the writer cannot spell is not kept: every read fails with the
// writer's text, as the uncached form does.
TEST(ChannelsRequestJSONTest, AnUnwritableValueFailsEveryRead) {
  shared::Channels chs;
  ASSERT_FALSE(chs.AddChannel(1, 1));
  dto::ChannelUnit rec;
  // ParseFile stores the infinite frequency unchecked, and the JSON writer cannot encode it.
  rec.LatchFHigh = std::numeric_limits<float>::infinity();
  ASSERT_FALSE(chs.Get(1)->ParseFile(rec));
  const auto fresh = helpers::json::Encode(chs.GetRequest());
  ASSERT_FALSE(fresh.Ok());
  // A second read shows the failure is not kept as a success, and each read gives the writer's own
  // text.
  for (int i = 0; i < 2; ++i) {
    const auto json = chs.RequestJSON();
    ASSERT_FALSE(json.Ok());
    EXPECT_EQ(json.Err().Text(), fresh.Err().Text());
  }
}
