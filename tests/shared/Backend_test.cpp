/*
 * Tests the Backend settings object through its API form, from GetRequest and ParseRequest, and
 * its document form, from GetFile and ParseFile. The API form reports build, device and run
 * members. It keeps integration times as counts of 10 ms, writes them back as multiples of 10, and
 * applies changes in turn up to a refused time zone. The document form holds only the time zone,
 * the shutdown flag and the serial number. The time zone is process-wide state set through
 * helpers, so the fixture resets it before every test.
 */
#include "shared/Backend.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "helpers/Json.hpp"
#include "helpers/Timezone.hpp"

namespace {

std::string Json(const dto::Backend& v, bool indent = false) { return helpers::json::Encode(v, indent).Value(); }

dto::Backend Form(std::string_view text) {
  dto::Backend b;
  helpers::Error e = helpers::json::DecodeText(text, b);
  EXPECT_FALSE(e) << e.Text();
  return b;
}

// Wall-clock milliseconds since the epoch, used to bracket the time the form reports.
std::int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The zone is process-wide: every test starts from the entry point's default.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(helpers::SetTimezone("Europe/Amsterdam")); }
  // A fresh backend for each test, with version and commit strings the forms must echo.
  std::shared_ptr<shared::Backend> b = shared::NewBackendSettings("1.3.1", "abc123");
};

}  // namespace

TEST_F(BackendTest, FreshApiFormCarriesAllTwelveMembers) {
  b->SetMAC("00:11:22:33:44:55");
  const std::int64_t before = NowMillis();
  dto::Backend form = b->GetRequest(true);
  const std::int64_t after = NowMillis();
  // The reported time must lie between the two clock reads. It is then zeroed so the rest compares
  // as fixed text.
  ASSERT_TRUE(form.Time.has_value());
  EXPECT_GE(*form.Time, before);
  EXPECT_LE(*form.Time, after);
  form.Time = 0;
  // Fresh defaults: both integration times are 1000 ms, recording is true, running is false, and
  // the debug id and serial are empty.
  EXPECT_EQ(Json(form),
            R"({"commitId":"abc123","version":"1.3.1","mac":"00:11:22:33:44:55","ivIntTime":1000,"intTime":1000,)"
            R"("isRunning":false,"isRecording":true,"channelDebugId":"","timezone":"Europe/Amsterdam",)"
            R"("shutdown":false,"serialNumber":"","time":0})");
}

// Memory-only members given to ParseRequest never reach the document form. The serial's < and >
// are escaped, and members are tab-indented.
TEST_F(BackendTest, DocumentFormHoldsOnlyTheThreePersistentMembers) {
  ASSERT_FALSE(b->ParseRequest(Form(R"({"intTime":500,"isRunning":true,"channelDebugId":"7"})")));
  b->SetSerial("SN-1<2>");
  EXPECT_EQ(Json(b->GetFile(), true),
            "{\n\t\"timezone\": \"Europe/Amsterdam\",\n\t\"shutdown\": false,\n\t\"serialNumber\": "
            "\"SN-1\\u003c2\\u003e\"\n}");
}

TEST_F(BackendTest, IntegrationTimeIsKeptInSequencesOfTenMilliseconds) {
  struct Case {
    std::uint32_t ms;
    std::uint32_t sequences;
    std::uint32_t shown;
  };
  for (const Case c :
       {Case{10, 1, 10}, Case{15, 1, 10}, Case{19, 1, 10}, Case{1234, 123, 1230}, Case{1000000, 100000, 1000000}}) {
    dto::Backend in;
    in.IntTime = c.ms;
    in.IvIntTime = c.ms + 10;
    ASSERT_FALSE(b->ParseRequest(in));
    EXPECT_EQ(b->IntSize.load(), c.sequences) << c.ms;
    EXPECT_EQ(b->IvIntSize.load(), (c.ms + 10) / 10) << c.ms;
    const dto::Backend out = b->GetRequest(false);
    EXPECT_EQ(out.IntTime, c.shown) << c.ms;
    EXPECT_EQ(out.IvIntTime, (c.ms + 10) / 10 * 10) << c.ms;
  }
}

// Through the API, "Local" is refused with its own message, unlike in the document form below.
TEST_F(BackendTest, ApiChangeStopsAtTheTimeZone) {
  struct Case {
    const char* zone;
    const char* err;
  };
  for (const Case c : {Case{"Local", "dont use local"}, Case{"Mars/Olympus", "unknown time zone Mars/Olympus"}}) {
    // A new backend per case, so members applied by the first case cannot mask the second's.
    auto s = shared::NewBackendSettings("v", "c");
    dto::Backend in = Form(R"({"ivIntTime":30,"intTime":50,"isRunning":true,"channelDebugId":"x","shutdown":true})");
    in.Timezone = c.zone;
    const helpers::Error e = s->ParseRequest(in);
    ASSERT_TRUE(e) << c.zone;
    EXPECT_EQ(e.Text(), c.err);
    // Everything before the zone is applied, the shutdown flag after it is not.
    EXPECT_EQ(s->IvIntSize.load(), 3u);
    EXPECT_EQ(s->IntSize.load(), 5u);
    EXPECT_TRUE(s->IsRunning.load());
    EXPECT_EQ(s->GetChannelDebugId(), "x");
    EXPECT_FALSE(s->Shutdown.load());
    EXPECT_EQ(helpers::GetTimezoneName(), "Europe/Amsterdam");
  }
}

// Build identity, MAC, recording flag, serial and time cannot be set through the API form, while
// zone and shutdown are accepted.
TEST_F(BackendTest, ApiChangeCannotRenameTheBuildOrChangeTheSerial) {
  b->SetMAC("aa");
  b->SetSerial("SN-7");
  ASSERT_FALSE(b->ParseRequest(Form(
      R"({"commitId":"evil","version":"9.9","mac":"bb","isRecording":true,"serialNumber":"SN-X","time":5,"timezone":"UTC","shutdown":true})")));
  const dto::Backend out = b->GetRequest(false);
  EXPECT_EQ(out.CommitId, "abc123");
  EXPECT_EQ(out.Version, "1.3.1");
  EXPECT_EQ(out.Mac, "aa");
  EXPECT_EQ(out.IsRecording, false);
  EXPECT_EQ(out.SerialNumber, "SN-7");
  EXPECT_EQ(out.Timezone, "UTC");
  EXPECT_EQ(out.Shutdown, true);
}

// A document load skips "Local" silently. It returns an unknown zone as an error while still
// applying the later shutdown and serial.
TEST_F(BackendTest, DocumentLoadAppliesZoneShutdownAndSerial) {
  struct Case {
    const char* doc;
    const char* err;  // "" = none
    const char* zone;
    bool shutdown;
    const char* serial;
  };
  const Case cases[] = {
      {R"({"timezone":"Asia/Tokyo","shutdown":true,"serialNumber":"SN1"})", "", "Asia/Tokyo", true, "SN1"},
      // "Local" in a document means "leave the zone as it is", without a failure.
      {R"({"timezone":"Local","shutdown":true,"serialNumber":"SN2"})", "", "Europe/Amsterdam", true, "SN2"},
      // An unknown stored zone is reported, but must not cost the serial
      // number: the next save would erase it from the document.
      {R"({"timezone":"Mars/Olympus","shutdown":true,"serialNumber":"SN3"})", "unknown time zone Mars/Olympus",
       "Europe/Amsterdam", true, "SN3"},
      // The document form ignores the members that live in memory only.
      {R"({"intTime":20,"isRunning":true,"channelDebugId":"d","serialNumber":"SN4"})", "", "Europe/Amsterdam", false,
       "SN4"},
  };
  for (const Case& c : cases) {
    // Reset inside the loop, because an accepted zone such as Asia/Tokyo changes the process zone
    // for later cases.
    ASSERT_FALSE(helpers::SetTimezone("Europe/Amsterdam"));
    auto s = shared::NewBackendSettings("v", "c");
    const helpers::Error e = s->ParseFile(Form(c.doc));
    EXPECT_EQ(e ? e.Text() : "", c.err) << c.doc;
    EXPECT_EQ(helpers::GetTimezoneName(), c.zone) << c.doc;
    EXPECT_EQ(s->Shutdown.load(), c.shutdown) << c.doc;
    EXPECT_EQ(s->GetSerial(), c.serial) << c.doc;
    // 100 sequences is the fresh 1000 ms, which a document never changes.
    EXPECT_EQ(s->IntSize.load(), 100u) << c.doc;
    EXPECT_FALSE(s->IsRunning.load()) << c.doc;
    EXPECT_EQ(s->GetChannelDebugId(), "") << c.doc;
  }
}

TEST_F(BackendTest, PersistentMembersSurviveSaveAndLoad) {
  ASSERT_FALSE(helpers::SetTimezone("America/New_York"));
  b->Shutdown.store(true);
  // SetSerial returns the serial it stored.
  EXPECT_EQ(b->SetSerial("Q-42 & co"), "Q-42 & co");
  const std::string saved = Json(b->GetFile(), true);

  // A new process: the zone is back at the entry point's default.
  ASSERT_FALSE(helpers::SetTimezone("Europe/Amsterdam"));
  auto next = shared::NewBackendSettings("1.3.2", "def");
  ASSERT_FALSE(next->ParseFile(Form(saved)));
  // The reloaded object writes text identical to the saved text, so zone, shutdown and serial all
  // round-trip.
  EXPECT_EQ(Json(next->GetFile(), true), saved);
  EXPECT_EQ(next->GetSerial(), "Q-42 & co");
}
