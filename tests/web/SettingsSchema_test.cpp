#include "web/SettingsSchema.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The channel's definition as clients have it: its members, their order and
// their JSON types follow the channel's field table, and must not drift from
// what the settings read form carries.
TEST(SettingsSchema, ChannelMembersInTheirOrderWithTheirTypes) {
  const std::string& schema = web::SettingsSchema();
  const std::string key = R"("ChannelUnit":)";
  const auto at = schema.find(key);
  ASSERT_NE(at, std::string::npos);
  const std::string want =
      R"({"type":"object","properties":{"mcuId":{"type":"integer"},"cuId":{"type":"integer"},)"
      R"("prescale":{"type":"integer"},"triggerV":{"type":"number"},"triggerOffset":{"type":"number"},)"
      R"("triggerGain":{"type":"number"},"latchV":{"type":"number"},"latchFLow":{"type":"number"},)"
      R"("latchFHigh":{"type":"number"},"unlatchT":{"type":"integer"},"biasSweepT":{"type":"integer"},)"
      R"("pgaGain":{"type":"string"},"inverted":{"type":"boolean"},"initialized":{"type":"boolean"},)"
      R"("powered":{"type":"boolean"},"cuStatus":{"type":"integer"},"debug":{"type":"boolean"},)"
      R"("major":{"type":"integer"},"minor":{"type":"integer"},"resistorBias":{"type":"number"},)"
      R"("resistorCryo":{"type":"number"},"resistorSeries":{"type":"number"},"resistorParallel":{"type":"number"},)"
      R"("biasI":{"type":"number"},"biasIStart":{"type":"number"},"biasIStop":{"type":"number"},)"
      R"("biasIStep":{"type":"number"},"biasV":{"type":"number"},"biasVStart":{"type":"number"},)"
      R"("biasVStop":{"type":"number"},"biasVStep":{"type":"number"}},"additionalProperties":false})";
  EXPECT_EQ(schema.substr(at + key.size(), want.size()), want);
}

}  // namespace
