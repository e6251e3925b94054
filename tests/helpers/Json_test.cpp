/*
 * Tests the helpers::json layer end to end. It covers number spelling (shortest round-trip forms
 * in JavaScript style for documents and in Go style for messages), the Writer in compact and
 * tab-indented layouts, string escaping and replacement of invalid UTF-8, raw and pre-encoded
 * splices, base64, the parser, and the Decode overloads for integers, floats, strings, containers,
 * maps and records. Probe gets its own WriteValue and Decode overloads, and Encode and DecodeText
 * use them when given a Probe. Failures are checked both by their error text and by the decode
 * target being left unchanged.
 */
#include "helpers/Json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace json = helpers::json;

namespace {

// Non-finite constants, used where writing must fail and where the Go spelling prints NaN, +Inf
// and -Inf.
constexpr float kNaN32 = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf32 = std::numeric_limits<float>::infinity();
constexpr double kInf64 = std::numeric_limits<double>::infinity();

// A small record as the settings code writes and reads them.
struct Probe {
  // A nonzero default lets tests tell a kept value (7) from one that decoding overwrote.
  std::int32_t count = 7;
  // An empty optional is left out by the writer, and a JSON null empties it on decode.
  std::optional<std::int32_t> limit;
  float gain = 0;
  // Never present in the test documents, so it shows that absent members stay as they were.
  std::string name = "keep";
};

}  // namespace

namespace {

// Members come out in the order of these calls, not sorted by key, as the compact record test
// checks.
void WriteValue(json::Writer& w, const Probe& p) {
  w.BeginObject();
  w.Member("count", p.count);
  w.Member("limit", p.limit);
  w.Member("gain", p.gain);
  w.Member("name", p.name);
  w.EndObject();
}

// The Get calls chain on one reader, and Err returns the result. A member failure comes back
// prefixed with the member name, and the label "Probe" names the type when the value is not an
// object.
helpers::Error Decode(const json::Value& v, Probe& p) {
  json::ObjectReader r(v, "Probe");
  r.Get("count", p.count).Get("limit", p.limit).Get("gain", p.gain).Get("name", p.name);
  return r.Err();
}

// On failure it returns the error text in angle brackets, so a mismatch prints the reason in the
// expectation message.
std::string Compact(const json::Value& v) {
  json::Writer w;
  WriteValue(w, v);
  auto out = w.Finish();
  return out ? *out : "<" + out.Err().Text() + ">";
}

// Records a test failure for invalid text but still returns an empty Value, so the calling test
// can go on.
json::Value MustParse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.Ok()) << text << ": " << v.Err().Text();
  return v ? *v : json::Value{};
}

}  // namespace

// ---------------------------------------------------------------- numbers

TEST(JsonNumbers, Float32SpelledShortestAsJavaScriptDoes) {
  struct Case {
    float v;
    const char* want;
  };
  // Values from 1e-6 up to below 1e21 are spelled with plain digits and values outside that range
  // in exponent form, so 1e-6 prints as 0.000001 but 5e-7 as 5e-7, and 1e21 as 1e+21. Negative
  // zero loses its sign.
  const Case cases[] = {
      {0.1f, "0.1"},
      {1.4306152e-06f, "0.0000014306152"},
      {1e-6f, "0.000001"},
      {5e-7f, "5e-7"},
      {1.5e-7f, "1.5e-7"},
      {1e21f, "1e+21"},
      {1e10f, "10000000000"},
      {16777216.0f, "16777216"},
      {3.4028235e38f, "3.4028235e+38"},
      {143.06152f, "143.06152"},
      {-2.5f, "-2.5"},
      {3.0f, "3"},
      {-0.0f, "0"},
      {0.0f, "0"},
      {1e-45f, "1e-45"},  // smallest subnormal
  };
  // Formatting happens at float32 width, so 0.1f prints as 0.1, the shortest digits that read back
  // to the same float, and not its widened double digits.
  for (const auto& c : cases) EXPECT_EQ(json::FormatFloat32(c.v), c.want) << c.want;
}

TEST(JsonNumbers, Float64SpelledShortestAsJavaScriptDoes) {
  struct Case {
    double v;
    const char* want;
  };
  // The same rule at double width. 5e-324 is the smallest subnormal double and
  // 1.7976931348623157e308 the largest finite one.
  const Case cases[] = {
      {3.0, "3"},
      {-0.0, "0"},
      {0.1, "0.1"},
      {1e10, "10000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {5e-7, "5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      // A 32-bit value widened to 64 bits shows why 32-bit members need Float32.
      {static_cast<double>(0.1f), "0.10000000149011612"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::FormatFloat64(c.v), c.want) << c.want;
}

TEST(JsonNumbers, GoSpellingForMessages) {
  struct Case {
    float v;
    const char* want;
  };
  // Exponent form is used when the decimal exponent is below -4 or at least 6, with at least two
  // exponent digits. So 0.0001 stays plain but 1e-05 does not, and 100000 stays plain while 1e6
  // becomes 1e+06. Unlike the document form, negative zero keeps its sign, and non-finite values
  // get names.
  const Case cases[] = {
      {143.06152f, "143.06152"},
      {1e-05f, "1e-05"},
      {1.4306152e-06f, "1.4306152e-06"},
      {0.0001f, "0.0001"},
      {1e21f, "1e+21"},
      {100000.0f, "100000"},
      {1e6f, "1e+06"},
      {1234567.0f, "1.234567e+06"},
      {0.1f, "0.1"},
      {-0.0f, "-0"},
      {kNaN32, "NaN"},
      {kInf32, "+Inf"},
      {-kInf32, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::FormatGo32(c.v), c.want) << c.want;
  EXPECT_EQ(json::FormatGo64(0.1), "0.1");
  // At 64-bit width the widened 0.1f shows all of its digits.
  EXPECT_EQ(json::FormatGo64(static_cast<double>(0.1f)), "0.10000000149011612");
  // An exponent of 100 already has three digits, so it gets no zero padding.
  EXPECT_EQ(json::FormatGo64(1e100), "1e+100");
  EXPECT_EQ(json::FormatGo64(-kInf64), "-Inf");
}

// Every finite value must read back bit for bit from its shortest spelling.
TEST(JsonNumbers, ShortestFormsReadBackToTheSameBits) {
  // A fixed seed keeps the random sample the same on every run.
  std::mt19937_64 rng(20240611);
  int checked32 = 0;
  while (checked32 < 5000) {
    // Random raw bit patterns are reinterpreted as floats, so subnormals and extreme exponents are
    // sampled as often as ordinary values. NaN and infinity patterns are skipped on the next line.
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (!std::isfinite(f)) continue;
    ++checked32;
    const std::string s = json::FormatFloat32(f);
    const float back = std::strtof(s.c_str(), nullptr);
    // Zero is compared by value, because -0 prints as 0 and so reads back with the sign bit
    // cleared.
    if (f == 0) {
      ASSERT_EQ(back, 0.0f) << s;
    } else {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(f)) << s;
    }
    // The Go spelling keeps the sign of -0, so it is compared bit for bit with no exception for
    // zero.
    const std::string g = json::FormatGo32(f);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(std::strtof(g.c_str(), nullptr)), std::bit_cast<std::uint32_t>(f)) << g;
  }
  int checked64 = 0;
  while (checked64 < 5000) {
    const double d = std::bit_cast<double>(static_cast<std::uint64_t>(rng()));
    if (!std::isfinite(d)) continue;
    ++checked64;
    const std::string s = json::FormatFloat64(d);
    const double back = std::strtod(s.c_str(), nullptr);
    if (d == 0) {
      ASSERT_EQ(back, 0.0) << s;
    } else {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << s;
    }
  }
}

// ---------------------------------------------------------------- writing

TEST(JsonWriter, CompactRecordWithMembersInCallOrder) {
  // Only gain and name are set here: count keeps 7 and limit stays empty.
  Probe p;
  p.gain = 0.1f;
  p.name = "a";
  auto out = json::Encode(p);
  ASSERT_TRUE(out.Ok()) << out.Err().Text();
  EXPECT_EQ(*out, R"({"count":7,"gain":0.1,"name":"a"})");  // empty optional left out
  // Once set, limit appears in its declared place between count and gain, which confirms that
  // members follow call order and not key order.
  p.limit = -3;
  EXPECT_EQ(*json::Encode(p), R"({"count":7,"limit":-3,"gain":0.1,"name":"a"})");
}

TEST(JsonWriter, TabIndentedDocumentExactBytes) {
  // Writer(true) selects the indented layout: one tab per nesting level, a space after each colon,
  // and empty containers kept on one line as {} and [].
  json::Writer w(true);
  w.BeginObject();
  w.Member("name", std::string("x"));
  w.Member("list", std::vector<std::int32_t>{1, 2});
  w.Member("empty", std::map<std::string, int>{});
  w.Member("none", std::vector<int>{});
  // The uint32 keys become strings ordered as text, so "10" comes before "2". The value 1e-7f is
  // spelled in exponent form by the float32 rule.
  w.Member("map", std::map<std::uint32_t, float>{{1, 0.5f}, {2, 1e-7f}, {10, 2.0f}});
  // Key followed by BeginArray starts a member whose value is built by hand, and Null writes a
  // bare null element.
  w.Key("nested");
  w.BeginArray();
  w.BeginObject();
  w.Member("ok", true);
  w.EndObject();
  w.Null();
  w.EndArray();
  w.EndObject();
  // Finish returns text only when every container is closed and no value has failed.
  auto out = w.Finish();
  ASSERT_TRUE(out.Ok()) << out.Err().Text();
  EXPECT_EQ(*out,
            "{\n"
            "\t\"name\": \"x\",\n"
            "\t\"list\": [\n"
            "\t\t1,\n"
            "\t\t2\n"
            "\t],\n"
            "\t\"empty\": {},\n"
            "\t\"none\": [],\n"
            "\t\"map\": {\n"
            "\t\t\"1\": 0.5,\n"
            "\t\t\"10\": 2,\n"
            "\t\t\"2\": 1e-7\n"
            "\t},\n"
            "\t\"nested\": [\n"
            "\t\t{\n"
            "\t\t\t\"ok\": true\n"
            "\t\t},\n"
            "\t\tnull\n"
            "\t]\n"
            "}");
}

TEST(JsonWriter, MapKeysSortedAsText) {
  // std::map holds the numeric keys as 1, 2, 10, 11, but the writer orders them by their decimal
  // text, which gives 1, 10, 11, 2.
  const std::map<std::uint32_t, int> ranks{{2, 0}, {10, 0}, {1, 0}, {11, 0}};
  EXPECT_EQ(*json::Encode(ranks), R"({"1":0,"10":0,"11":0,"2":0})");
  // String keys already sort as text in std::map, so the output keeps the map's own order.
  const std::map<std::string, int> names{{"2", 0}, {"10", 0}, {"1", 0}};
  EXPECT_EQ(*json::Encode(names), R"({"1":0,"10":0,"2":0})");
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nret\rtab\tslash\\", R"("line\nret\rtab\tslash\\")"},
      {std::string("\x01\x08\x0c\x1f\x7f", 5), "\"\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},  // valid: kept
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},                    // truncated sequence: one per byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    json::Writer w;
    // A bare string is a complete document, so Finish succeeds with no container around it.
    w.String(c.in);
    EXPECT_EQ(*w.Finish(), c.want);
  }
  // Keys are escaped the same way.
  EXPECT_EQ(*json::Encode(std::map<std::string, int>{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

TEST(JsonWriter, NonFiniteNumberFailsTheWholeWrite) {
  struct Case {
    const char* name;
    std::function<void(json::Writer&)> write;
    const char* text;
  };
  // Each case writes at least one NaN or infinity. In the nested case -Inf is the error reported
  // even though NaN follows it, so a later bad value does not replace the one already recorded.
  const std::vector<Case> cases = {
      {"nan32", [](json::Writer& w) { w.Float32(kNaN32); }, "json: unsupported value: NaN"},
      {"inf32", [](json::Writer& w) { w.Float32(kInf32); }, "json: unsupported value: +Inf"},
      {"-inf64", [](json::Writer& w) { w.Float64(-kInf64); }, "json: unsupported value: -Inf"},
      {"nested",
       [](json::Writer& w) {
         w.BeginObject();
         w.Member("a", 1.5f);
         w.Key("b");
         w.BeginArray();
         w.Float32(1);
         w.Float32(-kInf32);
         w.Float32(kNaN32);
         w.EndArray();
         w.EndObject();
       },
       "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    json::Writer w(true);
    c.write(w);
    // Failed can be checked before Finish, and Finish then returns the error instead of partial
    // text.
    EXPECT_TRUE(w.Failed()) << c.name;
    auto out = w.Finish();
    ASSERT_FALSE(out.Ok()) << c.name;
    EXPECT_EQ(out.Err().Text(), c.text) << c.name;
  }
  // Encode goes through Probe's WriteValue, so a NaN in a single member fails the whole record.
  Probe p;
  p.gain = kNaN32;
  EXPECT_FALSE(json::Encode(p).Ok());
}

TEST(JsonWriter, UnbalancedUseIsReportedNotWritten) {
  // An object left open and a close with nothing open both make Finish fail. The writer does not
  // add or drop brackets to repair the output.
  json::Writer open;
  open.BeginObject();
  EXPECT_FALSE(open.Finish().Ok());
  json::Writer extra;
  extra.EndArray();
  EXPECT_FALSE(extra.Finish().Ok());
}

TEST(JsonWriter, RawValueIsCheckedAndLaidOutLikeOurOwn) {
  json::Writer compact;
  compact.BeginObject();
  compact.Key("r");
  compact.Raw(" { \"a\" : [1, 2 ], \"e\": { }, \"s\": \"<, :>\" } ");
  compact.EndObject();
  EXPECT_EQ(*compact.Finish(), R"({"r":{"a":[1,2],"e":{},"s":"\u003c, :\u003e"}})");

  json::Writer indented(true);
  indented.BeginObject();
  indented.Key("r");
  indented.Raw(R"({"a":[1],"e":[]})");
  indented.EndObject();
  EXPECT_EQ(*indented.Finish(), "{\n\t\"r\": {\n\t\t\"a\": [\n\t\t\t1\n\t\t],\n\t\t\"e\": []\n\t}\n}");

  // Text that is not one whole value makes Finish fail.
  json::Writer bad;
  bad.Raw("{\"a\":");
  EXPECT_FALSE(bad.Finish().Ok());
}

// A part encoded earlier by a compact writer reads in a document exactly as
// if the document had written that value itself, compact or indented, and
// between its neighbours.
TEST(JsonWriter, EncodedPartReadsAsIfWrittenInPlace) {
  // The empty vector checks that an empty array inside a spliced part is laid out just as one
  // written directly.
  std::map<std::string, std::vector<int>> value = {{"a", {1, 2}}, {"e", {}}};
  const auto part = json::Encode(value);
  ASSERT_TRUE(part.Ok());
  // Encoded receives compact text, so an indented host must lay it out again. Both layouts are
  // compared.
  for (const bool indent : {false, true}) {
    SCOPED_TRACE(indent);
    json::Writer direct(indent), spliced(indent);
    for (json::Writer* w : {&direct, &spliced}) {
      w->BeginObject();
      w->Member("before", 1);
      w->Key("part");
      if (w == &direct) {
        // direct writes the value itself, while spliced inserts the earlier compact encoding, and
        // both must produce the same bytes.
        json::WriteValue(*w, value);
      } else {
        w->Encoded(*part);
      }
      w->Member("after", std::string("<x>"));
      w->EndObject();
    }
    // spliced is finished through std::move and direct as an lvalue, and the two results must
    // match.
    EXPECT_EQ(*std::move(spliced).Finish(), *direct.Finish());
  }
}

TEST(JsonBase64, RoundTripAndStrictPadding) {
  // The short inputs have lengths 1, 2 and 3, which give two, one and no padding characters, and
  // all covers every byte value from 0 to 255.
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::vector<std::vector<std::uint8_t>> inputs = {
      {}, {'f'}, {'f', 'o'}, {'f', 'o', 'o'}, {'h', 'e', 'l', 'l', 'o'}, all};
  for (const auto& in : inputs) {
    json::Writer w;
    w.Base64(in);
    auto text = w.Finish();
    ASSERT_TRUE(text.Ok());
    // back starts non-empty, so a successful decode must replace its contents rather than append
    // to them.
    std::vector<std::uint8_t> back{9};
    // DecodeBase64 returns an Error that is false on success.
    ASSERT_FALSE(json::DecodeBase64(MustParse(*text), back)) << *text;
    EXPECT_EQ(back, in) << *text;
  }
  json::Writer w;
  w.Base64({'h', 'e', 'l', 'l', 'o'});
  // Five bytes make one full three-byte group plus two bytes, hence a single '=' pad.
  EXPECT_EQ(*w.Finish(), R"("aGVsbG8=")");

  // Rejected: missing padding, a character outside the alphabet, too much padding, a group that is
  // nothing but padding, padding in the middle, and a number instead of a string.
  for (const char* bad : {R"("aGVsbG8")", R"("aGV!bG8=")", R"("aGVsbG8==")", R"("a===")", R"("aGVs=bG8")", "12"}) {
    // out must keep its earlier contents whenever decoding fails.
    std::vector<std::uint8_t> out{1, 2};
    EXPECT_TRUE(json::DecodeBase64(MustParse(bad), out)) << bad;
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2})) << bad;
  }
}

// ---------------------------------------------------------------- parsing

TEST(JsonParse, KeepsDocumentOrderDuplicatesAndNumberLiterals) {
  // Key b appears twice, number literals such as 1.50, 1E5 and -0.0 keep their spelling, and
  // whitespace around the document is allowed.
  const json::Value v = MustParse(R"( {"b":1.50,"a":[1E5,-0.25,-0.0],"b":"<x>","n":null,"t":true} )");
  ASSERT_TRUE(v.IsObject());
  ASSERT_EQ(v.members.size(), 5u);
  EXPECT_EQ(v.members[0].first, "b");
  EXPECT_EQ(v.members[0].second.text, "1.50");
  EXPECT_EQ(v.members[2].first, "b");
  // Numbers are stored as their source text, so 1E5 is not normalised.
  EXPECT_EQ(v.members[1].second.elements.at(0).text, "1E5");
  EXPECT_EQ(Compact(v), R"({"b":1.50,"a":[1E5,-0.25,-0.0],"b":"\u003cx\u003e","n":null,"t":true})");
}

TEST(JsonParse, RejectsWhatIsNotOneWholeDocument) {
  // Each input fails: empty or blank text, trailing data, two documents, a trailing comma, a
  // missing colon, a partial literal, a leading zero, a raw tab inside a string, and a number
  // beyond double range.
  for (const char* bad : {"", "  ", "{} x", "{}{}", "[1,]", "{\"a\" 1}", "tru", "01", "\"a\tb\"", "[1e999]"}) {
    auto v = json::Parse(bad);
    ASSERT_FALSE(v.Ok()) << bad;
    // The outer message is the same for every failure, and the specific reason is attached as its
    // cause.
    EXPECT_EQ(v.Err().Own(), "json: invalid document") << bad;
    EXPECT_TRUE(v.Err().HasCause()) << bad;
  }
  // Trailing whitespace, a newline included, is accepted.
  EXPECT_TRUE(json::Parse("{}  \n").Ok());
}

TEST(JsonParse, InvalidUtf8ReadsAsReplacementCharacter) {
  // The 0xFF byte in the member's string is not valid UTF-8. Decoding into std::string puts
  // U+FFFD, whose UTF-8 bytes are EF BF BD, in its place.
  const json::Value v = MustParse(
      "{\"k\":\"a\xff"
      "b\"}");
  std::string s;
  ASSERT_FALSE(json::Decode(*v.Find("k"), s));
  EXPECT_EQ(s,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(JsonParse, DeepNestingIsRefusedNotCrashing) {
  // Two hundred thousand open brackets must end in a nesting error rather than deep recursion,
  // while 100 levels still parse.
  const std::string deep(200000, '[');
  auto v = json::Parse(deep + std::string(200000, ']'));
  ASSERT_FALSE(v.Ok());
  EXPECT_NE(v.Err().Text().find("nesting"), std::string::npos) << v.Err().Text();
  EXPECT_TRUE(json::Parse(std::string(100, '[') + std::string(100, ']')).Ok());
}

TEST(JsonParse, FindIgnoresCaseAndTheLastMatchWins) {
  // Find compares keys without regard to case and returns the last match, so "Foo" finds the third
  // member (2) and "bar" finds bAR (5). A prefix such as "fo" does not match.
  const json::Value v = MustParse(R"({"foo":1,"FOO":3,"foo":2,"Bar":4,"bAR":5,"other":6})");
  ASSERT_NE(v.Find("Foo"), nullptr);
  EXPECT_EQ(v.Find("Foo")->text, "2");
  EXPECT_EQ(v.Find("bar")->text, "5");
  EXPECT_EQ(v.Find("missing"), nullptr);
  EXPECT_EQ(v.Find("fo"), nullptr);

  Probe p;
  // DecodeText looks members up the same way, so Count (9) wins over COUNT and name ("y") over
  // NAME, each being the last match.
  ASSERT_FALSE(json::DecodeText(R"({"COUNT":1,"Count":9,"NAME":"x","name":"y"})", p));
  EXPECT_EQ(p.count, 9);
  EXPECT_EQ(p.name, "y");
}

// ---------------------------------------------------------------- decoding

namespace {

// Decodes `literal` into an I; returns the value or nullopt on failure, and
// checks that a failure leaves the target untouched.
template <class I>
std::optional<I> DecodeAs(const char* literal) {
  // A literal that does not parse also counts as a failure.
  auto v = json::Parse(literal);
  if (!v) return std::nullopt;
  // 42 fits every width tested, so it marks a target that decoding left untouched.
  I out = 42;
  // Decode returns an Error that is true on failure, and the target must then still hold 42.
  if (json::Decode(*v, out)) {
    EXPECT_EQ(out, I(42)) << literal;
    return std::nullopt;
  }
  return out;
}

}  // namespace

TEST(JsonDecode, IntegersAreStrictAboutFormWidthAndSign) {
  struct Case {
    const char* literal;
    std::optional<std::int64_t> i8, i32, i64;
    std::optional<std::uint64_t> u8, u32, u64;
  };
  const auto no = std::nullopt;
  // The columns are int8, int32, int64, uint8, uint32 and uint64, and no means the width must
  // reject the literal. Only plain integer literals are accepted: 1.0 and 1e2 fail even though
  // their values are whole.
  const Case cases[] = {
      {"0", 0, 0, 0, 0u, 0u, 0u},
      {"255", no, 255, 255, 255u, 255u, 255u},
      {"256", no, 256, 256, no, 256u, 256u},
      {"-1", -1, -1, -1, no, no, no},
      {"-128", -128, -128, -128, no, no, no},
      {"-129", no, -129, -129, no, no, no},
      {"1.0", no, no, no, no, no, no},
      {"1.5", no, no, no, no, no, no},
      {"1e2", no, no, no, no, no, no},
      {"-0.5", no, no, no, no, no, no},
      {"2147483647", no, 2147483647, 2147483647, no, 2147483647u, 2147483647u},
      {"2147483648", no, no, 2147483648, no, 2147483648u, 2147483648u},
      {"4294967296", no, no, 4294967296, no, no, 4294967296u},
      {"-9223372036854775808", no, no, std::numeric_limits<std::int64_t>::min(), no, no, no},
      {"9223372036854775808", no, no, no, no, no, 9223372036854775808u},
      {"18446744073709551615", no, no, no, no, no, std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", no, no, no, no, no, no},
      {"\"1\"", no, no, no, no, no, no},
      {"true", no, no, no, no, no, no},
      {"[1]", no, no, no, no, no, no},
  };
  for (const auto& c : cases) {
    // Widens each width's optional to one 64-bit type, so a single column type serves every signed
    // width.
    const auto widen = [](auto o) -> std::optional<std::int64_t> {
      if (!o) return std::nullopt;
      return static_cast<std::int64_t>(*o);
    };
    const auto widenU = [](auto o) -> std::optional<std::uint64_t> {
      if (!o) return std::nullopt;
      return static_cast<std::uint64_t>(*o);
    };
    EXPECT_EQ(widen(DecodeAs<std::int8_t>(c.literal)), c.i8) << c.literal << " int8";
    EXPECT_EQ(widen(DecodeAs<std::int32_t>(c.literal)), c.i32) << c.literal << " int32";
    EXPECT_EQ(widen(DecodeAs<std::int64_t>(c.literal)), c.i64) << c.literal << " int64";
    EXPECT_EQ(widenU(DecodeAs<std::uint8_t>(c.literal)), c.u8) << c.literal << " uint8";
    EXPECT_EQ(widenU(DecodeAs<std::uint32_t>(c.literal)), c.u32) << c.literal << " uint32";
    EXPECT_EQ(widenU(DecodeAs<std::uint64_t>(c.literal)), c.u64) << c.literal << " uint64";
  }
  // 16-bit widths share the code path; one check each for range.
  EXPECT_EQ(DecodeAs<std::int16_t>("32768"), std::nullopt);
  // 65535 is the uint16 maximum and is kept, while 32768 above it is one past the int16 maximum
  // and is refused.
  EXPECT_EQ(DecodeAs<std::uint16_t>("65535"), std::uint16_t{65535});
}

TEST(JsonDecode, FloatsReadAtTheirWidth) {
  struct Case {
    const char* literal;
    std::optional<float> f32;
    std::optional<double> f64;
  };
  const auto no = std::nullopt;
  // Numbers are read at the target's own width, so a value that is valid as a double can still
  // fail as a float32. Strings and booleans fail at both widths.
  const Case cases[] = {
      {"0.1", 0.1f, 0.1},
      {"3", 3.0f, 3.0},
      {"-2.5e-3", -2.5e-3f, -2.5e-3},
      {"3.4028235e38", 3.4028235e38f, 3.4028235e38},
      {"3.4028236e38", no, 3.4028236e38},  // beyond half an ULP above the largest float32
      {"1e39", no, 1e39},
      {"1e-50", 0.0f, 1e-50},  // below the range reads as zero, as a rounding conversion does
      {"1e-45", 1e-45f, 1e-45},
      {"\"1\"", no, no},
      {"false", no, no},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeAs<float>(c.literal), c.f32) << c.literal;
    EXPECT_EQ(DecodeAs<double>(c.literal), c.f64) << c.literal;
  }
}

TEST(JsonDecode, WrongTypesNameWhatWasExpected) {
  struct Case {
    const char* doc;
    std::function<helpers::Error(const json::Value&)> decode;
    const char* text;
  };
  // A message names the JSON kind, adds the literal for numbers, and then names the target: int32,
  // uint32, float32 or string, array or object for containers, and the ObjectReader label for a
  // record.
  const std::vector<Case> cases = {
      {R"("x")",
       [](const json::Value& v) {
         std::int32_t i;
         return json::Decode(v, i);
       },
       "json: cannot decode string into int32"},
      {"1.5",
       [](const json::Value& v) {
         std::uint32_t i;
         return json::Decode(v, i);
       },
       "json: cannot decode number 1.5 into uint32"},
      {"1e39",
       [](const json::Value& v) {
         float f;
         return json::Decode(v, f);
       },
       "json: cannot decode number 1e39 into float32"},
      {"1",
       [](const json::Value& v) {
         std::string s;
         return json::Decode(v, s);
       },
       "json: cannot decode number 1 into string"},
      {"[]",
       [](const json::Value& v) {
         bool b;
         return json::Decode(v, b);
       },
       "json: cannot decode array into bool"},
      {"{}",
       [](const json::Value& v) {
         std::vector<int> l;
         return json::Decode(v, l);
       },
       "json: cannot decode object into array"},
      {"[1]",
       [](const json::Value& v) {
         std::map<std::string, int> m;
         return json::Decode(v, m);
       },
       "json: cannot decode array into object"},
      {"[1]",
       [](const json::Value& v) {
         Probe p;
         return Decode(v, p);
       },
       "json: cannot decode array into Probe"},
      {R"({"count":"7"})",
       [](const json::Value& v) {
         // A failing member wraps the inner message behind the member's name.
         Probe p;
         return Decode(v, p);
       },
       "json: member \"count\": json: cannot decode string into int32"},
  };
  for (const auto& c : cases) {
    const helpers::Error e = c.decode(MustParse(c.doc));
    // An Error converts to true when it holds a failure.
    ASSERT_TRUE(e) << c.doc;
    EXPECT_EQ(e.Text(), c.text) << c.doc;
  }
}

TEST(JsonDecode, NullCountsAsAbsent) {
  struct Case {
    const char* doc;
    std::int32_t count;
    std::optional<std::int32_t> limit;
  };
  const Case cases[] = {
      {"null", 7, 5},                                       // a null document: every member absent
      {"{}", 7, 5},                                         // no members
      {R"({"count":null,"limit":null})", 7, std::nullopt},  // null: plain members kept, optionals emptied
      {R"({"count":1,"limit":2})", 1, 2},
      {R"({"other":[1,2],"limit":3})", 7, 3},  // unknown members ignored
  };
  for (const auto& c : cases) {
    Probe p;
    // limit is set to 5 before each decode, so the expected column shows whether it was kept,
    // replaced or emptied.
    p.limit = 5;
    ASSERT_FALSE(json::DecodeText(c.doc, p)) << c.doc;
    EXPECT_EQ(p.count, c.count) << c.doc;
    EXPECT_EQ(p.limit, c.limit) << c.doc;
    EXPECT_EQ(p.name, "keep") << c.doc;
  }
  const json::Value v = MustParse(R"({"count":null})");
  // Has reports presence regardless of case or value: a member set to null is still present, while
  // limit is absent.
  json::ObjectReader r(v);
  EXPECT_TRUE(r.Has("COUNT"));
  EXPECT_FALSE(r.Has("limit"));
}

TEST(JsonDecode, MapKeysMustFitTheKeyType) {
  struct Case {
    const char* doc;
    bool ok;
  };
  // Keys for a uint32 map must be plain decimal digits within range. 4294967295 fits and
  // 4294967296 overflows, and a sign, an empty key, a fraction or a leading space is refused.
  const Case cases[] = {
      {R"({"13":1,"1":2})", true}, {R"({"4294967295":1})", true}, {R"({"4294967296":1})", false},
      {R"({"x":1})", false},       {R"({"-1":1})", false},        {R"({"":1})", false},
      {R"({"1.0":1})", false},     {R"({"+1":1})", false},        {R"({" 1":1})", false},
  };
  for (const auto& c : cases) {
    // Starting from {99, 99} shows that a failed decode leaves the map untouched.
    std::map<std::uint32_t, std::int32_t> m{{99, 99}};
    const helpers::Error e = json::Decode(MustParse(c.doc), m);
    EXPECT_EQ(!e, c.ok) << c.doc << ": " << e.Text();
    if (!c.ok) {
      EXPECT_EQ(m, (std::map<std::uint32_t, std::int32_t>{{99, 99}})) << c.doc;  // untouched on failure
    }
  }
  // Starting empty, the result shows exactly which entries were stored.
  std::map<std::uint32_t, std::int32_t> m;
  ASSERT_FALSE(json::Decode(MustParse(R"({"13":1,"2":null,"13":4})"), m));
  EXPECT_EQ(m, (std::map<std::uint32_t, std::int32_t>{{13, 4}}));  // null entry skipped, last duplicate wins

  // uint8 keys follow the same rule at their own width: 256 is one past the maximum and fails,
  // while 255 fits.
  std::map<std::uint8_t, std::int32_t> mcus;
  EXPECT_TRUE(json::Decode(MustParse(R"({"256":1})"), mcus));
  EXPECT_FALSE(json::Decode(MustParse(R"({"255":1})"), mcus));

  // String keys accept any text, so "x" and "-1" both become entries.
  std::map<std::string, std::int32_t> named;
  ASSERT_FALSE(json::Decode(MustParse(R"({"x":1,"-1":2})"), named));
  EXPECT_EQ(named.size(), 2u);
}
