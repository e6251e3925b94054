// Random forms and random board values through the channel parsers and
// conversions: nothing may crash or trip the sanitizers, and whatever the
// model answers must stay writable once its resistors are usable.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "dto/ChannelUnit.hpp"
#include "dto/MicroControllerUnit.hpp"
#include "helpers/Json.hpp"
#include "shared/ChannelUnit.hpp"
#include "shared/MicroControllerUnit.hpp"

namespace {

// Every member name of the channel record, plus one that differs from biasI only in case and one
// no record has, so decoding meets known, near-miss and unknown keys.
const char* const kKeys[] = {"mcuId",
                             "cuId",
                             "prescale",
                             "triggerV",
                             "triggerOffset",
                             "triggerGain",
                             "latchV",
                             "latchFLow",
                             "latchFHigh",
                             "unlatchT",
                             "biasSweepT",
                             "pgaGain",
                             "inverted",
                             "initialized",
                             "powered",
                             "cuStatus",
                             "debug",
                             "major",
                             "minor",
                             "resistorBias",
                             "resistorCryo",
                             "resistorSeries",
                             "resistorParallel",
                             "biasI",
                             "biasIStart",
                             "biasIStop",
                             "biasIStep",
                             "biasV",
                             "biasVStart",
                             "biasVStop",
                             "biasVStep",
                             "BIASI",
                             "junk"};

// Values at the edges: 8- and 32-bit integer limits and one past them, float limits and
// subnormals, negative zero, numbers inside quotes, null, booleans, empty and filled arrays and
// objects, and an integer too wide for 64 bits.
const char* const kValues[] = {"0",         "1",          "-1",         "12",
                               "13",        "255",        "256",        "1000",
                               "1001",      "4294967295", "4294967296", "1e10",
                               "1e38",      "3.4e38",     "1e39",       "-1e39",
                               "1e308",     "1e-320",     "1e-45",      "0.5",
                               "-0.0",      "0.0001",     "0.00015",    "-10",
                               "10.0001",   "69900",      "null",       "true",
                               "false",     "\"NaN\"",    "\"Inf\"",    "\"-Inf\"",
                               "\"1e400\"", "\"0.3\"",    "\"128\"",    "\"abc\"",
                               "\"\"",      "[]",         "[1,2]",      "{}",
                               "{\"a\":1}", "1.5",        "-2.5e-8",    "123456789012345678901234567890"};

template <class T, std::size_t N>
const T& pick(std::mt19937& rng, const T (&arr)[N]) {
  // The distribution's bounds are inclusive, so N − 1 is the last index.
  return arr[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng)];
}

std::string randomNumber(std::mt19937& rng) {
  std::uniform_real_distribution<double> mant(-10, 10);
  std::uniform_int_distribution<int> ex(-50, 50);
  // Gives text such as "-3.141593e-12": to_string writes six decimals and the exponent spans −50
  // to 50, so many values overflow a float or fall below its subnormals.
  return std::to_string(mant(rng)) + "e" + std::to_string(ex(rng));
}

std::string randomObject(std::mt19937& rng) {
  std::string s = "{";
  // Zero to eight members with keys drawn independently, so an object may repeat a key or be "{}".
  const int n = std::uniform_int_distribution<int>(0, 8)(rng);
  for (int i = 0; i < n; ++i) {
    if (i) s += ",";
    s += "\"" + std::string(pick(rng, kKeys)) + "\":";
    // One value in four is a random number, the rest come from the edge list.
    s += (rng() % 4 == 0) ? randomNumber(rng) : std::string(pick(rng, kValues));
  }
  return s + "}";
}

float randomFloat(std::mt19937& rng) {
  switch (rng() % 4) {
    case 0:
      return std::bit_cast<float>(static_cast<std::uint32_t>(rng()));  // any bits: NaN, Inf, subnormal
    case 1:
      return std::uniform_real_distribution<float>(-1e5f, 1e5f)(rng);
    case 2:
      return std::uniform_real_distribution<float>(-1e-4f, 1e-3f)(rng);
    default:
      return 0.0f;
  }
}

shared::LoadedChannelUnit randomBoard(std::mt19937& rng) {
  shared::LoadedChannelUnit c;
  // The casts keep the low eight bits, so ids cover all of 0 to 255, including 0 and values above
  // 12.
  c.McuID = static_cast<std::uint8_t>(rng());
  c.CuID = static_cast<std::uint8_t>(rng());
  c.Prescale = static_cast<std::uint8_t>(rng());
  c.TriggerV = randomFloat(rng);
  c.TriggerOffset = randomFloat(rng);
  c.TriggerGain = randomFloat(rng);
  c.LatchV = randomFloat(rng);
  c.LatchFLow = randomFloat(rng);
  c.LatchFHigh = randomFloat(rng);
  c.UnlatchT = static_cast<std::uint32_t>(rng());
  c.BiasSweepT = static_cast<std::uint32_t>(rng());
  c.PgaGain = static_cast<std::uint8_t>(rng());
  c.Inverted = rng() % 2;
  c.CuStatus = static_cast<std::uint8_t>(rng());
  c.ResistorBias = randomFloat(rng);
  c.ResistorCryo = randomFloat(rng);
  c.ResistorSeries = randomFloat(rng);
  c.ResistorParallel = randomFloat(rng);
  c.BiasV = randomFloat(rng);
  c.BiasVStart = randomFloat(rng);
  c.BiasVStop = randomFloat(rng);
  c.BiasVStep = randomFloat(rng);
  return c;
}

TEST(ChannelFuzzTest, RandomFormsNeverCrash) {
  std::mt19937 rng(20240613);
  int decoded = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string json = randomObject(rng);
    dto::ChannelUnit rec;
    // DecodeText returns an error for records it refuses; those are skipped so that the rest reach
    // the model.
    if (helpers::json::DecodeText(json, rec)) continue;
    ++decoded;
    // This channel takes the record through the request path; the next one, also fresh, takes it
    // through the file path.
    shared::ChannelUnit api(1, 1);
    (void)api.ParseRequest(rec);
    // Refused resistor sets never reach the model, so the API form stays usable
    // as long as the voltages are finite (the request path only makes finite ones).
    EXPECT_TRUE(shared::IsUsableResistance(api.ConvertFactor())) << json;
    (void)helpers::json::Encode(api.GetRequest());
    (void)api.ToUpdateMessage().ToBytes();

    shared::ChannelUnit file(1, 1);
    (void)file.ParseFile(rec);
    EXPECT_TRUE(shared::IsUsableResistance(file.ConvertFactor())) << json;
    (void)helpers::json::Encode(file.GetFile());
    (void)dto::CheckFields(dto::ChannelUnitRules(rec));

    dto::MicroControllerUnit mcu;
    (void)helpers::json::DecodeText(json, mcu);
  }
  EXPECT_GT(decoded, 100);  // the generator must reach the model, not only the decoder
}

TEST(ChannelFuzzTest, RandomMapsNeverCrash) {
  std::mt19937 rng(7);
  // Map keys include zero, the largest 32-bit value and one past it, a negative, a non-number, an
  // empty key and one with a leading zero.
  const char* keys[] = {"1", "13", "3061", "0", "4294967295", "4294967296", "-1", "x", "", "01"};
  int decoded = 0;
  std::size_t built = 0;
  for (int i = 0; i < 1000; ++i) {
    std::string json = "{";
    const int n = std::uniform_int_distribution<int>(0, 5)(rng);
    for (int k = 0; k < n; ++k) {
      if (k) json += ",";
      std::string rec = rng() % 5 == 0 ? std::string("null") : randomObject(rng);
      // Half of the records name a channel first, so that maps reach the model.
      if (rec != "null" && rng() % 2 == 0) {
        const std::string ids =
            "\"mcuId\":" + std::to_string(1 + rng() % 3) + ",\"cuId\":" + std::to_string(1 + rng() % 12);
        // The ids go right after the opening brace, with a comma only when the object already has
        // members, since a size of 2 is "{}".
        rec.insert(1, rec.size() > 2 ? ids + "," : ids);
      }
      json += "\"" + std::string(pick(rng, keys)) + "\":" + rec;
    }
    json += "}";
    dto::ChannelUnitMap recs;
    if (helpers::json::DecodeText(json, recs)) continue;
    ++decoded;
    // The map is loaded as a file, applied as a request, then its first key, or none when it is
    // empty, is named debug channel, so both existing and missing ranks are tried.
    shared::Channels chs;
    (void)chs.ParseFile(recs);
    // Counts the channels ParseFile built, for the check at the end.
    built += chs.Size();
    (void)chs.ParseRequest(recs);
    (void)chs.SetDebugChannel(recs.empty() ? std::nullopt : std::optional<std::uint32_t>(recs.begin()->first));
    shared::MicroControllerUnits mcus;
    // Builds the controller list from whatever channels the map produced.
    mcus.FromChannels(chs);
    (void)helpers::json::Encode(chs.GetRequest());
    (void)helpers::json::Encode(chs.GetFile());
    (void)helpers::json::Encode(mcus.GetRequest());
  }
  // The generator must reach the model, not only the decoder (the seed is
  // fixed: 200 maps decode and build 15 channels).
  EXPECT_GE(decoded, 150);
  EXPECT_GE(built, 10u);
}

TEST(ChannelFuzzTest, RandomBoardValuesNeverCrash) {
  std::mt19937 rng(99);
  for (int i = 0; i < 3000; ++i) {
    // A channel built straight from random board values, with none of the checks the parsers make.
    shared::ChannelUnit ch(randomBoard(rng));
    (void)ch.GetRank();
    (void)helpers::json::Encode(ch.GetRequest());
    (void)helpers::json::Encode(ch.GetFile());
    // The 48-byte update must read back and write the same bytes again, whatever the floats hold.
    const auto bytes = ch.ToUpdateMessage().ToBytes();
    const auto back = shared::ChannelUnitUpdate::FromBytes(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->ToBytes(), bytes);
    ch.StartDelayedIV(randomFloat(rng), randomFloat(rng), randomFloat(rng), static_cast<std::uint32_t>(rng()));
    dto::ChannelUnit rec;
    rec.BiasI = randomFloat(rng);
    rec.BiasIStart = randomFloat(rng);
    rec.BiasIStep = randomFloat(rng);
    (void)ch.ParseRequest(rec);
    (void)dto::NewDummyCu(static_cast<std::uint32_t>(rng()));

    std::string gain;
    const int len = static_cast<int>(rng() % 8);
    // Gain text of up to seven characters, drawn from 23: digits, number syntax, letters of NaN
    // and Inf, a blank and x.
    for (int k = 0; k < len; ++k) gain += "0123456789.eE+-naifNI x"[rng() % 23];
    const auto [code, err] = shared::GAIN2INT(gain);
    // Codes stay within 0 to 10, and every code must have a gain text.
    EXPECT_LE(code, 10) << gain;
    EXPECT_EQ(shared::INT2GAIN(code).empty(), false);
  }
}

}  // namespace
