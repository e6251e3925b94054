// The per-channel field methods through the method table on the default
// channels (rack 1, channel units 1 to 12): what each getter answers, what
// each setter stores (read back through its getter), the conversions of
// user numbers, and the error forms of bad params and unknown ranks.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rpc/Error.hpp"
#include "support/MethodHarness.hpp"

namespace {

using testsupport::ErrorText;
using testsupport::MethodAnswer;
using testsupport::MethodHarness;

// One getter call and the exact result bytes it must return, used to check what a setter stored.
struct Read {
  std::string method;
  std::string params;
  std::string result;  // exact bytes of the getter's result
};

struct Case {
  std::string name;
  std::string method;
  std::optional<std::string> params;  // JSON text; nullopt: no params
  std::optional<std::string> result;  // exact bytes
  std::optional<std::string> error;   // exact bytes of the composed error
  std::optional<Read> then;           // a read afterwards: the stored value
};

// Each case runs on a fresh harness, so a setter's change never leaks into the next case. Result
// and error are compared as optionals: nullopt demands the member be absent, while "null" demands
// a JSON null. The read-back runs on the same harness and must not fail.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MethodHarness h;
    const MethodAnswer a = h.Call(c.method, c.params);
    EXPECT_EQ(a.result, c.result);
    EXPECT_EQ(a.error, c.error);
    EXPECT_FALSE(a.stream || a.applyToFile) << "no method of the family asks for hooks";
    if (c.then) {
      const MethodAnswer r = h.Call(c.then->method, c.then->params);
      EXPECT_EQ(r.result, c.then->result) << c.then->method << " " << c.then->params;
      EXPECT_EQ(r.error, std::nullopt);
    }
  }
}

// Short names for the two channel error codes used in the expected error texts.
const auto kRanks = rpc::ErrInvalidChannelRanksOrValueStructure;
const auto kValueType = rpc::ErrInvalidChannelValueType;

// Defaults per channel: bias 0 uA, trigger 100 mV, latching 50 mV, unlatch 100, frequency limits 0
// and 10000000000, gain "0.25", prescale byte 16. Prescale answers one Base64 string over all the
// requested ranks instead of a list. Empty or absent ranks answer null rather than [].
TEST(ChannelMethods, GettersAnswerTheDefaultsInUserUnits) {
  RunCases({
      {"bias in uA", "getBiasCurrent", R"({"ranks":[1,2]})", "[0,0]", {}, {}},
      {"trigger in mV", "getTriggerVoltage", R"({"ranks":[3]})", "[100]", {}, {}},
      {"latching in mV", "getLatchingVoltage", R"({"ranks":[1]})", "[50]", {}, {}},
      {"unlatch sequences", "getUnlatchSequences", R"({"ranks":[1,12]})", "[100,100]", {}, {}},
      {"lower limit", "getLatchFrequencyLowerLimit", R"({"ranks":[4]})", "[0]", {}, {}},
      {"upper limit", "getLatchFrequencyUpperLimit", R"({"ranks":[4]})", "[10000000000]", {}, {}},
      {"gain text", "getPgaGain", R"({"ranks":[7]})", R"(["0.25"])", {}, {}},
      {"prescale as Base64 of the bytes 16 16", "getPrescale", R"({"ranks":[1,2]})", R"("EBA=")", {}, {}},
      {"prescale of one channel", "getPrescale", R"({"ranks":[5]})", R"("EA==")", {}, {}},
      {"a rank given twice gives two entries", "getTriggerVoltage", R"({"ranks":[1,1]})", "[100,100]", {}, {}},
      {"getters ignore value", "getPgaGain", R"({"ranks":[1],"value":true})", R"(["0.25"])", {}, {}},
      {"empty ranks", "getBiasCurrent", R"({"ranks":[]})", "null", {}, {}},
      {"absent ranks, prescale too", "getPrescale", R"({})", "null", {}, {}},
  });
}

// Decode failures answer a null result beside an error whose data is the decoder's text. An
// unknown rank answers no result at all and an error without data.
TEST(ChannelMethods, GetterErrors) {
  RunCases({
      {"no params", "getBiasCurrent", std::nullopt, "null", ErrorText(kRanks, "missing params"), {}},
      {"unknown rank: plain, no result", "getBiasCurrent", R"({"ranks":[1,99]})", {}, ErrorText(kRanks), {}},
      {"negative rank",
       "getTriggerVoltage",
       R"({"ranks":[-1]})",
       "null",
       ErrorText(kRanks, R"(json: member "ranks": json: cannot decode number -1 into uint32)"),
       {}},
      {"fractional rank",
       "getPrescale",
       R"({"ranks":[1.5]})",
       "null",
       ErrorText(kRanks, R"(json: member "ranks": json: cannot decode number 1.5 into uint32)"),
       {}},
      {"ranks not a list",
       "getPgaGain",
       R"({"ranks":"1"})",
       "null",
       ErrorText(kRanks, R"(json: member "ranks": json: cannot decode string into array)"),
       {}},
      {"params not an object",
       "getUnlatchSequences",
       R"([1])",
       "null",
       ErrorText(kRanks, "json: cannot decode array into object"),
       {}},
  });
}

// read copies a Read template and fills in the expected result, so one template serves several
// cases.
TEST(ChannelMethods, SettersStoreConvertedValues) {
  // Ranks 2, 1, 3 are requested so the answer is checked to follow request order, with rank 3 as
  // an untouched neighbour.
  const Read trigger{"getTriggerVoltage", R"({"ranks":[2,1,3]})", ""};
  auto read = [](Read r, std::string result) {
    r.result = std::move(result);
    return r;
  };
  // Rank 4 is never set in these cases, so its 0 shows a setter touches only the ranks given.
  const Read bias{"getBiasCurrent", R"({"ranks":[1,2,3,4]})", ""};
  // Unlatch values are truncated and then cut to 32 bits before the range check. So 99.9 becomes
  // 99 and 1000.5 becomes 1000, while 4294967297 keeps only its low bit as 1. -1 wraps to
  // 4294967295 and 1e300 becomes 0; both fall outside the accepted range and are refused.
  const Read unlatch{"getUnlatchSequences", R"({"ranks":[1]})", ""};
  // Limits accept values inside the float range: 3e38 is stored and written back as 3e+38, while
  // 1e39 and -1e300 leave the old limit.
  const Read low{"getLatchFrequencyLowerLimit", R"({"ranks":[1]})", ""};
  const Read high{"getLatchFrequencyUpperLimit", R"({"ranks":[1]})", ""};
  // Gain travels as text. Text that does not convert, or a value out of bounds, leaves the old
  // gain without an error.
  const Read gain{"getPgaGain", R"({"ranks":[1]})", ""};
  // Prescale values are truncated and cut to one byte: 257 becomes 1, 8.7 becomes 8, -1 becomes
  // 255, and -1e300 becomes 0.
  const Read prescale{"getPrescale", R"({"ranks":[1,2]})", ""};
  // Out-of-range values are refused silently: the setter answers neither result nor error and the
  // stored value stays. For example, a 20000 mV trigger is refused while -5000 mV is stored, and
  // any bias over 10 V divided by R is refused, along with negative and huge bias values.
  RunCases({
      {"trigger 150 mV on 1 and 2",
       "setTriggerVoltage",
       R"({"ranks":[1,2],"value":150})",
       {},
       {},
       read(trigger, "[150,150,100]")},
      {"trigger 20 V refused silently",
       "setTriggerVoltage",
       R"({"ranks":[1],"value":20000})",
       {},
       {},
       read(trigger, "[100,100,100]")},
      {"negative trigger",
       "setTriggerVoltage",
       R"({"ranks":[3],"value":-5000})",
       {},
       {},
       read(trigger, "[100,100,-5000]")},
      {"latching 30 mV",
       "setLatchingVoltage",
       R"({"ranks":[1],"value":30})",
       {},
       {},
       {{"getLatchingVoltage", R"({"ranks":[1,2]})", "[30,50]"}}},
      {"bias 14 uA on 1 to 3", "setBiasCurrent", R"({"ranks":[1,2,3],"value":14})", {}, {}, read(bias, "[14,14,14,0]")},
      {"bias above 10 V / R refused",
       "setBiasCurrent",
       R"({"ranks":[1],"value":200})",
       {},
       {},
       read(bias, "[0,0,0,0]")},
      {"negative bias refused", "setBiasCurrent", R"({"ranks":[1],"value":-1})", {}, {}, read(bias, "[0,0,0,0]")},
      {"huge bias refused", "setBiasCurrent", R"({"ranks":[1],"value":1e300})", {}, {}, read(bias, "[0,0,0,0]")},
      {"unlatch truncated", "setUnlatchSequences", R"({"ranks":[1],"value":99.9})", {}, {}, read(unlatch, "[99]")},
      {"unlatch upper bound",
       "setUnlatchSequences",
       R"({"ranks":[1],"value":1000.5})",
       {},
       {},
       read(unlatch, "[1000]")},
      {"unlatch 0 refused", "setUnlatchSequences", R"({"ranks":[1],"value":0})", {}, {}, read(unlatch, "[100]")},
      {"unlatch low 32 bits",
       "setUnlatchSequences",
       R"({"ranks":[1],"value":4294967297})",
       {},
       {},
       read(unlatch, "[1]")},
      {"unlatch -1 is 4294967295, refused",
       "setUnlatchSequences",
       R"({"ranks":[1],"value":-1})",
       {},
       {},
       read(unlatch, "[100]")},
      {"unlatch 1e300 is 0, refused",
       "setUnlatchSequences",
       R"({"ranks":[1],"value":1e300})",
       {},
       {},
       read(unlatch, "[100]")},
      {"lower limit", "setLatchFrequencyLowerLimit", R"({"ranks":[1],"value":-5.5})", {}, {}, read(low, "[-5.5]")},
      {"lower limit at the float range",
       "setLatchFrequencyLowerLimit",
       R"({"ranks":[1],"value":3e38})",
       {},
       {},
       read(low, "[3e+38]")},
      {"lower limit beyond 32 bits refused",
       "setLatchFrequencyLowerLimit",
       R"({"ranks":[1],"value":1e39})",
       {},
       {},
       read(low, "[0]")},
      {"upper limit", "setLatchFrequencyUpperLimit", R"({"ranks":[1],"value":250000})", {}, {}, read(high, "[250000]")},
      {"upper limit beyond 32 bits refused",
       "setLatchFrequencyUpperLimit",
       R"({"ranks":[1],"value":-1e300})",
       {},
       {},
       read(high, "[10000000000]")},
      {"gain text", "setPgaGain", R"({"ranks":[1],"value":"4"})", {}, {}, read(gain, R"(["4"])")},
      {"gain text that does not convert keeps the old gain",
       "setPgaGain",
       R"({"ranks":[1],"value":"abc"})",
       {},
       {},
       read(gain, R"(["0.25"])")},
      {"gain out of bounds keeps the old gain",
       "setPgaGain",
       R"({"ranks":[1],"value":"1000"})",
       {},
       {},
       read(gain, R"(["0.25"])")},
      {"prescale 257 is 1", "setPrescale", R"({"ranks":[1],"value":257})", {}, {}, read(prescale, R"("ARA=")")},
      {"prescale 8.7 is 8", "setPrescale", R"({"ranks":[1,2],"value":8.7})", {}, {}, read(prescale, R"("CAg=")")},
      {"prescale -1 is 255", "setPrescale", R"({"ranks":[2],"value":-1})", {}, {}, read(prescale, R"("EP8=")")},
      {"prescale -1e300 is 0", "setPrescale", R"({"ranks":[1],"value":-1e300})", {}, {}, read(prescale, R"("ABA=")")},
      {"empty ranks change nothing and succeed", "setPrescale", R"({"value":1})", {}, {}, read(prescale, R"("EBA=")")},
  });
}

// Wrong or missing value types give a plain value-type error without data and store nothing. Rank
// decode failures carry the decoder's text as data.
TEST(ChannelMethods, SetterErrors) {
  const Read prescale{"getPrescale", R"({"ranks":[1,2]})", R"("EBA=")"};
  // With ranks 1, 99, 2 the setter writes 8 to rank 1 and then stops at 99, so rank 2 keeps its
  // 16.
  Read prescaleFirstChanged = prescale;
  prescaleFirstChanged.result = R"("CBA=")";
  RunCases({
      {"no params", "setBiasCurrent", std::nullopt, {}, ErrorText(kRanks, "missing params"), {}},
      {"value a text", "setBiasCurrent", R"({"ranks":[1],"value":"10"})", {}, ErrorText(kValueType), {}},
      {"no value", "setBiasCurrent", R"({"ranks":[1]})", {}, ErrorText(kValueType), {}},
      {"value null", "setTriggerVoltage", R"({"ranks":[1],"value":null})", {}, ErrorText(kValueType), {}},
      {"value a boolean", "setPrescale", R"({"ranks":[1],"value":true})", {}, ErrorText(kValueType), prescale},
      {"gain as a number",
       "setPgaGain",
       R"({"ranks":[1],"value":2})",
       {},
       ErrorText(kValueType),
       {{"getPgaGain", R"({"ranks":[1]})", R"(["0.25"])"}}},
      {"bad ranks",
       "setPrescale",
       R"({"ranks":[0.5],"value":1})",
       {},
       ErrorText(kRanks, R"(json: member "ranks": json: cannot decode number 0.5 into uint32)"),
       prescale},
      {"unknown rank: the ranks before it keep the change",
       "setPrescale",
       R"({"ranks":[1,99,2],"value":8})",
       {},
       ErrorText(kRanks),
       prescaleFirstChanged},
  });
}

// Each name must be registered exactly once in the method table.
TEST(ChannelMethods, EveryPairIsInTheTable) {
  for (const char* name : {"getBiasCurrent", "getTriggerVoltage", "getLatchingVoltage", "getUnlatchSequences",
                           "getLatchFrequencyLowerLimit", "getLatchFrequencyUpperLimit", "getPgaGain", "getPrescale",
                           "setBiasCurrent", "setTriggerVoltage", "setLatchingVoltage", "setUnlatchSequences",
                           "setLatchFrequencyLowerLimit", "setLatchFrequencyUpperLimit", "setPgaGain", "setPrescale"}) {
    EXPECT_EQ(web::MethodTable().count(name), 1u) << name;
  }
}

}  // namespace
