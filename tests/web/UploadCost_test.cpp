// The count of an upload's content as it arrives, and the charge made from
// it: the count must agree with the JSON reader on which documents it takes
// (a well-formed one is handed over compacted, and must read the same), and
// the charge must cover the heap that reading and parsing really take,
// measured here by counting every allocation of this program.

#include "web/UploadCost.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "dto/ChannelUnit.hpp"
#include "helpers/Json.hpp"
#include "helpers/Restart.hpp"
#include "shared/PlotSettings.hpp"
#include "shared/Settings.hpp"
#include "support/FakeCommandRunner.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"
#include "web/Uploads.hpp"

// ---------------------------------------------------------------- the heap, counted

namespace {

std::atomic<std::int64_t> gHeapNow{0};
std::atomic<std::int64_t> gHeapPeak{0};
constexpr std::size_t kHeader = 16;  // keeps the block's size, and the alignment

void* Allocate(std::size_t n) {
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (p == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(p) = n;
  const std::int64_t now = gHeapNow.fetch_add(static_cast<std::int64_t>(n)) + static_cast<std::int64_t>(n);
  std::int64_t peak = gHeapPeak.load();
  while (now > peak && !gHeapPeak.compare_exchange_weak(peak, now)) {
  }
  return p + kHeader;
}

void Free(void* q) {
  if (q == nullptr) return;
  auto* p = static_cast<unsigned char*>(q) - kHeader;
  gHeapNow.fetch_sub(static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(p)));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }

namespace {

using web::JsonCount;
using web::JsonTally;
using web::JsonUse;

// The most the heap grew over its size at the start while `work` ran.
std::int64_t PeakGrowth(const std::function<void()>& work) {
  const std::int64_t base = gHeapNow.load();
  gHeapPeak.store(base);
  work();
  return gHeapPeak.load() - base;
}

JsonCount Count(std::string_view text, std::size_t piece = 65536) {
  JsonTally t;
  for (std::size_t at = 0; at < text.size(); at += piece) t.Feed(text.substr(at, piece));
  return t.Finish();
}

// An uploaded file as the handlers find it.
class File {
 public:
  File(const testsupport::TempDir& dir, const std::string& content) {
    testsupport::WriteFile(dir / "upload", content);
    fd_ = ::open((dir / "upload").c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~File() { ::close(fd_); }
  int Fd() const { return fd_; }
  std::string Whole() const {
    std::string out;
    char buf[65536];
    off_t off = 0;
    for (ssize_t n; (n = ::pread(fd_, buf, sizeof buf, off)) > 0; off += n)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fd_ = -1;
};

std::string Encoded(const helpers::json::Value& v) {
  helpers::json::Writer w;
  helpers::json::WriteValue(w, v);
  return *w.Finish();
}

std::string Repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A camera map of `members` tiles, as a script writes it.
std::string DenseMap(std::size_t members) {
  std::string out = "{";
  for (std::size_t i = 1; i <= members; ++i) {
    out += (i > 1 ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i % 4096);
  }
  return out + "}";
}

// A settings document of `n` channels that give no member.
std::string EmptyChannels(std::size_t n) {
  std::string out = "{\"channels\":{";
  for (std::size_t i = 1; i <= n; ++i) out += (i > 1 ? ",\"" : "\"") + std::to_string(i) + "\":{}";
  return out + "}}";
}

// A settings document of `n` channels whose numbers are written back far
// longer than they came ("1e20" as 100000000000000000000).
std::string LongWrittenChannels(std::size_t n) {
  std::string out = "{\"channels\":{";
  for (std::size_t i = 1; i <= n; ++i) {
    out += (i > 1 ? ",\"" : "\"") + std::to_string(i) +
           R"(":{"triggerV":1e20,"triggerOffset":1e20,"triggerGain":1e20,"latchV":1e20,"latchFLow":1e20,)"
           R"("latchFHigh":1e20,"resistorBias":1e20,"resistorCryo":1e20,"resistorSeries":1e20})";
  }
  return out + "}}";
}

// ---------------------------------------------------------------- the count

TEST(UploadCost, CountAgreesWithTheReaderAndTheCompactFormReadsTheSame) {
  struct Case {
    const char* name;
    std::string text;
    bool wellFormed;
    std::uint64_t compactBytes;  // when well formed
    std::uint64_t values;
  };
  const std::string deep = std::string(web::kJsonMaxDepth, '[') + std::string(web::kJsonMaxDepth, ']');
  const std::string tooDeep = "[" + deep + "]";
  const Case cases[] = {
      {"padded object", "{\"1\": 2" + std::string(100000, ' ') + "\r\n\t}  ", true, 7, 2},
      {"blanks inside strings stay", "{ \"a b\" : \" \\\" \" }", true, 14, 2},
      {"byte order mark", "\xEF\xBB\xBF {\"1\":1}", true, 7, 2},
      {"broken byte order mark", "\xEF\xBB{}", false, 0, 0},
      {"a NUL ends the input", std::string("{\"1\":1}  \0 trailing junk", 24), true, 7, 2},
      {"a NUL where a value must come", std::string("[1,\0]", 5), false, 0, 2},
      {"deep arrays", deep, true, 2 * web::kJsonMaxDepth, web::kJsonMaxDepth},
      {"deeper than the reader goes", tooDeep, false, 0, web::kJsonMaxDepth},
      {"numbers", "[-0, 0.5e-3, 1E+9, -12.5, 10]", true, 25, 6},
      {"leading zero", "01", false, 0, 1},
      {"bare minus", "[-]", false, 0, 2},
      {"no digit after the point", "1.", false, 0, 1},
      {"no digit in the exponent", "1e+", false, 0, 1},
      {"number at the end", "42", true, 2, 1},
      {"beyond a double", "[1e309]", false, 0, 2},
      {"the largest double", "[1.7976931348623157e308]", true, 24, 2},
      {"rounds beyond the largest double", "[-1.7976931348623159e308]", false, 0, 2},
      {"an integer beyond a double", "[1" + std::string(400, '0') + "]", false, 0, 2},
      {"zero with a huge exponent", "[0.0e99999]", true, 11, 2},
      {"a fraction beyond a double", "[0.000" + std::string(310, '9') + "e312]", false, 0, 2},
      {"too small to tell from zero", "[1e-99999]", true, 10, 2},
      {"literals", "[true,false,null]", true, 17, 4},
      {"cut literal", "[tru]", false, 0, 2},
      {"escapes", R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00"])", true, 41, 3},
      {"unknown escape", R"(["\x"])", false, 0, 2},
      {"lone low surrogate", R"(["\udc00"])", false, 0, 2},
      {"high surrogate without its low half", R"(["\ud83dx"])", false, 0, 2},
      {"two high surrogates", R"(["\ud83d\ud83d"])", false, 0, 2},
      {"raw control character in a string", "[\"a\tb\"]", false, 0, 2},
      {"bad UTF-8 in a string (repaired)", "[\"\xff\xc3\"]", true, 6, 2},
      {"UTF-8 between tokens", "[\xc3\xa9]", false, 0, 1},
      {"trailing comma", "[1,]", false, 0, 2},
      {"missing value", R"({"1":})", false, 0, 1},
      {"two documents", "{} {}", false, 0, 1},
      {"empty", "", false, 0, 0},
      {"only blanks", "   \n", false, 0, 0},
      {"unterminated string", "\"abc", false, 0, 1},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonCount n = Count(c.text);
    EXPECT_EQ(n.bytes, c.text.size());
    EXPECT_EQ(n.wellFormed, c.wellFormed);
    EXPECT_EQ(n.values, c.values);
    auto original = helpers::json::Parse(c.text);
    EXPECT_EQ(original.Ok(), c.wellFormed) << (original ? "" : original.Err().Text());
    // Counted piece by piece or whole, the count is the same.
    const JsonCount bytewise = Count(c.text, 1);
    EXPECT_EQ(bytewise.wellFormed, n.wellFormed);
    EXPECT_EQ(bytewise.compactBytes, n.compactBytes);
    EXPECT_EQ(bytewise.values, n.values);
    EXPECT_EQ(bytewise.longestRun, n.longestRun);
    if (!c.wellFormed) continue;
    EXPECT_EQ(n.compactBytes, c.compactBytes);
    File f(dir, c.text);
    auto compact = web::ReadCompactJson(f.Fd(), n.compactBytes);
    ASSERT_TRUE(compact) << compact.Err().Text();
    auto reread = helpers::json::Parse(*compact);
    ASSERT_TRUE(reread && original);
    EXPECT_EQ(Encoded(*reread), Encoded(*original));
  }
}

TEST(UploadCost, CountsTokensRunsAndBadBytes) {
  const std::string longText(1000, 'x');
  const JsonCount strings = Count("{\"" + longText + "\": \"short\", \"k\": \"" + longText + "\"}");
  EXPECT_EQ(strings.longStrings, 2u);
  EXPECT_EQ(strings.longStringBytes, 2000u);
  EXPECT_EQ(strings.stringBytes, 2000u + 5 + 1);
  EXPECT_EQ(strings.longestToken, 1000u);
  EXPECT_EQ(strings.objects, 1u);

  const JsonCount numbers = Count("[1.00000000000000000001, 2]");
  EXPECT_EQ(numbers.longNumbers, 1u);
  EXPECT_EQ(numbers.longestNumber, 22u);

  // The reader's record runs on through blanks and literals to the next
  // string or number; compacting drops the blanks from it.
  const JsonCount literals = Count("[\"a\"," + Repeat(" true,", 1000) + " 1]");
  EXPECT_EQ(literals.longestRun, 4u + 6 * 1000 + 1);  // from `"a",` up to the blank before `1`
  EXPECT_EQ(literals.longestCompactRun, 4u + 5 * 1000);

  // Control characters are quoted as "<U+000A>" and then escaped.
  const JsonCount broken = Count("[1," + std::string(100, '\n') + "x]");
  EXPECT_FALSE(broken.wellFormed);
  EXPECT_EQ(broken.errorQuoteBytes, 2u + 100 * 18 + 1);  // "1," then the lines, then "x"

  const JsonCount bad = Count("[\"\xe2\x82\"]");
  EXPECT_TRUE(bad.badUtf8);
  EXPECT_EQ(bad.highBytes, 2u);
  EXPECT_FALSE(Count("[\"\xe2\x82\xac\"]").badUtf8);
  EXPECT_TRUE(Count("[\"\xed\xa0\x80\"]").badUtf8) << "an encoded surrogate";
  EXPECT_TRUE(Count("[\"\xc3").badUtf8) << "cut at the end";

  // Where the builder puts the values: members with their names, elements;
  // a container once it is complete.
  const JsonCount placed = Count(R"({"a":[1,2],"b":{}})");
  EXPECT_EQ(placed.members, 2u);
  EXPECT_EQ(placed.elements, 2u);
  EXPECT_EQ(placed.depth, 2u);
  EXPECT_EQ(placed.numbers, 2u);
  EXPECT_EQ(Count("[[[[").elements, 0u) << "nothing complete";

  // The room a string holds: its token buffer's, grown by doubling from 15
  // to what the string decodes to, or to what a number before it grew it to.
  EXPECT_EQ(Count("[\"" + std::string(40, 'x') + "\"]").stringRoom, 61u);
  EXPECT_EQ(Count("[\"" + Repeat("\\u00e9", 20) + "\"]").stringRoom, 61u) << "40 bytes decoded";
  const JsonCount inherited = Count("[1" + std::string(99, '0') + ",\"a\",\"b\"]");
  EXPECT_EQ(inherited.stringRoom, 121u) << "the first string takes the number's room";
  EXPECT_EQ(inherited.heapStrings, 1u);
  EXPECT_EQ(Count(R"(["<a&b>"])").markupBytes, 3u);

  // A token that cannot be read is quoted in the error; a whole token out
  // of place is not.
  EXPECT_TRUE(Count("[1,x]").errorQuoted);
  EXPECT_FALSE(Count("[1,}").errorQuoted);
  const JsonCount lines = Count("[1," + std::string(3, '\n') + "x]");
  EXPECT_EQ(lines.errorQuoteRaw, 2u + 3 * 8 + 1);
}

TEST(UploadCost, CountsTheLinesOfATable) {
  for (std::size_t piece : {1u, 3u, 100u}) {
    web::TableCount n;
    const std::string text = "1 2\n30 40 x\n\n5 6";
    for (std::size_t at = 0; at < text.size(); at += piece) n.Feed(std::string_view(text).substr(at, piece));
    EXPECT_EQ(n.bytes, text.size());
    EXPECT_EQ(n.lines, 4u);
    EXPECT_EQ(n.longestLine, 7u);
  }
}

// ---------------------------------------------------------------- the charge

// The charge is an upper bound of the measured peak, and a close one: an
// upload charged far above what it takes waits for room it does not need,
// or is refused as one that could never fit.
constexpr double kMostOverPeak = 1.5;

void ExpectCloseAbove(std::uint64_t charge, std::int64_t peak) {
  EXPECT_GE(charge, static_cast<std::uint64_t>(peak)) << "measured " << peak;
  EXPECT_LE(static_cast<double>(charge), kMostOverPeak * static_cast<double>(peak))
      << "charged " << charge << ", measured " << peak;
}

class UploadCharge : public ::testing::Test {
 protected:
  void SetUp() override {
    runner.OnAny(testsupport::FakeCommandRunner::Fails(helpers::Error("no network tools here")));
    shared::SettingsEnv env;
    env.Runner = &runner;
    env.Clock = clock;
    auto s = shared::InitConfig(dir / "config.json", "1.3.1", "abc", env);
    ASSERT_TRUE(s.Ok()) << s.Err().Text();
    settings = *s;
    helpers::SetRestartHooks([](int) { return 0; }, [](std::chrono::seconds) {});
  }
  void TearDown() override { helpers::SetRestartHooks({}, {}); }

  // The heap that reading `text` from its file and handing it to its model
  // take at their peak, with the error reply where there is one; and the
  // charge. (The upload's file, the count and the model's own state are
  // there before and after.)
  std::pair<std::int64_t, std::uint64_t> Measure(const std::string& text, JsonUse use) {
    const JsonCount n = Count(text);
    testsupport::WriteFile(files / "upload", text);
    web::UploadedFile f("m.json", files / "upload", ::open((files / "upload").c_str(), O_RDONLY | O_CLOEXEC));
    const std::int64_t peak = PeakGrowth([&] {
      auto bytes = n.wellFormed ? web::ReadCompactJson(f.Fd(), n.compactBytes) : f.ReadAll();
      ASSERT_TRUE(bytes);
      helpers::Error e = use == JsonUse::CameraMap ? camera.LoadMap(*bytes) : settings->ValidateImportBytes(*bytes);
      if (e) {
        // As the reply writes it.
        helpers::json::Writer w;
        w.BeginObject();
        w.Key("error");
        w.String(e.Text());
        w.EndObject();
        auto body = w.Finish();
        std::string sent(*body);
      }
    });
    return {peak, web::JsonCharge(n, use)};
  }

  testsupport::TempDir dir;
  testsupport::TempDir files;
  testsupport::FakeCommandRunner runner;
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  std::shared_ptr<shared::Settings> settings;
  shared::CameraPlotSettings camera;
};

TEST_F(UploadCharge, CoversWhatACameraMapsReadAndParseTake) {
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t mostCharged;  // what the charge must stay under (0: no bound)
  };
  const std::string longString(2u << 20, 'x');
  const Case cases[] = {
      {"dense map of 1.5 MiB", DenseMap(110000), 48u << 20},
      {"dense map of 10,000 tiles", DenseMap(10000), 0},
      {"dense map of 25,000 tiles", DenseMap(25000), 0},
      {"dense map of 50,000 tiles", DenseMap(50000), 0},
      {"dense map of 100,000 tiles", DenseMap(100000), 0},
      {"dense map of 150,000 tiles", DenseMap(150000), 0},
      {"dense map of 200,000 tiles", DenseMap(200000), 0},
      {"20 MiB padded with blanks", "{\"1\": 5," + std::string(20u << 20, ' ') + "\"2\": 7}", 1u << 20},
      {"padded with blank lines", "{\"1\": 5," + std::string(4u << 20, '\n') + "\"2\": 7}", 1u << 20},
      {"one long string", "{\"1\":1,\"2\":2,\"note\":\"" + longString + "\"}", 0},
      {"many long strings", "[" + Repeat("\"" + std::string(40, 'y') + "\",", 50000) + "0]", 0},
      {"long numbers", "[" + Repeat("1.000000000000000000000000000001,", 50000) + "0]", 0},
      {"a huge number", "{\"1\":" + std::string(1u << 20, '7') + "}", 0},
      {"literals only", "[" + Repeat("true,", 200000) + "null]", 0},
      {"deep and wide", "[" + Repeat("[[[[1,2,3]]]],", 30000) + "0]", 0},
      {"escaped text", "{\"1\":\"" + Repeat("\\u00e9\\n", 100000) + "\"}", 0},
      {"bad UTF-8 in strings", "[" + Repeat("\"\xff\xfe\",", 100000) + "0]", 0},
      {"invalid after a long run of blanks", "{\"1\":" + std::string(1u << 20, ' ') + "x}", 0},
      {"invalid after blank lines", "{\"1\":1," + std::string(100000, '\n') + "x}", 0},
      {"deeper than the reader goes", std::string(1001, '[') + std::string(1001, ']'), 0},
      {"not an object", "[1, 2, 3]", 0},
  };
  // The densest maps in use fit the budget alone.
  for (std::size_t tiles : {150000u, 200000u}) {
    EXPECT_LT(web::JsonCharge(Count(DenseMap(tiles)), JsonUse::CameraMap), web::kUploadParseBudget) << tiles;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [peak, charge] = Measure(c.text, JsonUse::CameraMap);
    ExpectCloseAbove(charge, peak);
    if (c.mostCharged > 0) {
      EXPECT_LT(charge, c.mostCharged) << "measured " << peak;
    }
  }
}

TEST_F(UploadCharge, CoversWhatASettingsImportTakes) {
  // The document of 255 racks of 12 channels, as a save writes it.
  dto::SettingsFile full = settings->GetFile();
  full.Channels.emplace();
  for (std::uint32_t rank = 1; rank <= 255 * 12; ++rank) full.Channels->emplace(rank, dto::NewDummyCu(rank));
  const std::string fullDoc = *helpers::json::Encode(full, true);
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t mostCharged;
  };
  const Case cases[] = {
      {"255 racks", fullDoc, 40u << 20},
      {"empty channels", EmptyChannels(50000), 0},
      {"numbers written long", LongWrittenChannels(5000), 0},
      {"text to escape", "{\"backend\":{\"serialNumber\":\"" + std::string(1u << 20, '<') + "\"}}", 0},
      {"not a document", "{\"channels\":" + std::string(100000, ' ') + "}", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [peak, charge] = Measure(c.text, JsonUse::SettingsImport);
    ExpectCloseAbove(charge, peak);
    if (c.mostCharged > 0) {
      EXPECT_LT(charge, c.mostCharged) << "measured " << peak;
    }
  }
}

TEST(UploadCost, ChargeCoversACalibrationTablesParse) {
  for (const std::string& text : {Repeat("1 1\n", 500000), Repeat("300.5\t1.234567\r\n", 100000), std::string("x")}) {
    web::TableCount n;
    n.Feed(text);
    shared::Calibration table;
    const std::int64_t peak = PeakGrowth([&] {
      std::string bytes(text);
      (void)table.LoadTDV(bytes, "t.txt");
    });
    SCOPED_TRACE(text.substr(0, 20));
    ExpectCloseAbove(web::TableCharge(n), peak);
  }
}

}  // namespace
