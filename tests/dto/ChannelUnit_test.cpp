#include "dto/ChannelUnit.hpp"

#include <gtest/gtest.h>

#include <string>

#include "helpers/Json.hpp"
#include "shared/ChannelUnit.hpp"

namespace {

std::string errText(const helpers::Error& e) { return e ? e.Text() : ""; }

TEST(ChannelUnitDtoTest, DecodeMembers) {
  dto::ChannelUnit rec;
  ASSERT_FALSE(helpers::json::DecodeText(
      R"({"MCUID": 2, "cuid": 3, "prescale": 1, "prescale": 9, "triggerV": null, "unknown": [1], "biasI": 1e-5})",
      rec));
  EXPECT_EQ(rec.McuId, 2);
  EXPECT_EQ(rec.CuId, 3);
  EXPECT_EQ(rec.Prescale, 9);              // the last occurrence wins
  EXPECT_FALSE(rec.TriggerV.has_value());  // null counts as absent
  EXPECT_EQ(rec.BiasI, 1e-5f);

  // The gain counts only as a string; any other kind is ignored.
  struct {
    const char* json;
    std::optional<std::string> gain;
  } gains[] = {{R"({"pgaGain": "2"})", "2"},
               {R"({"pgaGain": 2})", std::nullopt},
               {R"({"pgaGain": true})", std::nullopt},
               {R"({"pgaGain": {"a": 1}})", std::nullopt},
               {R"({"pgaGain": null})", std::nullopt}};
  for (const auto& g : gains) {
    dto::ChannelUnit r;
    EXPECT_FALSE(helpers::json::DecodeText(g.json, r)) << g.json;
    EXPECT_EQ(r.PgaGain, g.gain) << g.json;
  }

  // A null channel in a map counts as absent.
  dto::ChannelUnitMap map;
  ASSERT_FALSE(helpers::json::DecodeText(R"({"1": {"prescale": 3}, "2": null})", map));
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at(1).Prescale, 3);

  dto::ChannelUnit empty;
  EXPECT_FALSE(helpers::json::DecodeText("null", empty));
  EXPECT_EQ(empty, dto::ChannelUnit{});
}

TEST(ChannelUnitDtoTest, WrongTypesFailTheWholeRecord) {
  const char* bad[] = {
      R"({"mcuId": 256})",    R"({"mcuId": -1})",   R"({"unlatchT": 1.5})",
      R"({"cuStatus": "2"})", R"({"inverted": 1})", R"({"triggerV": "1"})",
      R"({"biasI": 1e39})",   R"([1, 2])",          R"({"major": 4294967296})",
  };
  for (const char* json : bad) {
    dto::ChannelUnit rec;
    rec.Prescale = 7;
    EXPECT_TRUE(helpers::json::DecodeText(json, rec)) << json;
    EXPECT_EQ(rec.Prescale, 7) << json;  // left as it was
  }
}

TEST(ChannelUnitDtoTest, NewDummyCu) {
  struct {
    std::uint32_t rank;
    std::uint8_t mcu, cu;
  } cases[] = {{1, 1, 1}, {12, 1, 12}, {13, 2, 1}, {24, 2, 12}, {3060, 255, 12}, {3061, 0, 1}};
  for (const auto& c : cases) {
    const auto rec = dto::NewDummyCu(c.rank);
    EXPECT_EQ(rec.McuId, c.mcu) << c.rank;
    EXPECT_EQ(rec.CuId, c.cu) << c.rank;
  }
  const auto json = helpers::json::Encode(dto::NewDummyCu(13));
  ASSERT_TRUE(json.Ok());
  EXPECT_EQ(*json, R"({"mcuId":2,"cuId":1,"prescale":16,"triggerV":0.1,"triggerOffset":0.64,"triggerGain":0.325,)"
                   R"("latchV":0.05,"latchFHigh":10000000000,"unlatchT":100,"pgaGain":"1","inverted":true,)"
                   R"("resistorBias":69900,"biasVStop":1,"biasVStep":0.1})");

  // Read back through the file form it is the default channel, except the gain.
  shared::Channels chs;
  ASSERT_FALSE(chs.ParseFile({{13, dto::NewDummyCu(13)}}));
  ASSERT_NE(chs.Get(13), nullptr);
  auto want = shared::DefaultChannel(2, 1);
  want.PgaGain = 3;
  EXPECT_EQ(chs.Get(13)->Load(), want);
}

// The document record of a new rank is the default channel's document with
// its zero members left out and gain 1: a default that changes in the model
// but not in the field table, or a new document member whose value the
// table does not give, fails here.
TEST(ChannelUnitDtoTest, NewDummyCuIsTheDefaultChannelsDocument) {
  auto want = shared::ChannelUnit(shared::DefaultChannel(2, 1)).GetFile();
  want.PgaGain = "1";
#define QUILLON_LEAVE_OUT_ZERO(member, key, type, ...) \
  if (want.member == type{}) want.member.reset();
  QUILLON_CHANNEL_JSON(QUILLON_LEAVE_OUT_ZERO)
#undef QUILLON_LEAVE_OUT_ZERO
  EXPECT_EQ(dto::NewDummyCu(13), want);
}

TEST(ChannelUnitDtoTest, DeclaredRules) {
  struct {
    const char* json;
    std::string err;
  } cases[] = {
      {R"({"mcuId": 1, "cuId": 12})", ""},
      {R"({"mcuId": 255, "cuId": 1})", ""},
      {R"({"mcuId": 0, "cuId": 13})", "validation failed: 'mcuId' fails rule 'gte=1'; 'cuId' fails rule 'lte=12'"},
      {R"({"cuId": 0})", "validation failed: 'mcuId' fails rule 'required'; 'cuId' fails rule 'gte=1'"},
      {R"({})", "validation failed: 'mcuId' fails rule 'required'; 'cuId' fails rule 'required'"},
  };
  for (const auto& c : cases) {
    dto::ChannelUnit rec;
    ASSERT_FALSE(helpers::json::DecodeText(c.json, rec));
    EXPECT_EQ(errText(dto::CheckFields(dto::ChannelUnitRules(rec))), c.err) << c.json;
  }
}

}  // namespace
