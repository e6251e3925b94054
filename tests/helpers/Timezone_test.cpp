/*
 * Tests the process time zone. SetTimezone accepts only names from a built-in list of zones and
 * links, with "" meaning UTC; it refuses "Local" and any other name with an error, keeping the
 * previous zone, and never resolves a name as a file path. UpdateTimezoneAPI decodes a JSON
 * object, matches the timezone member without regard to case, sets it and returns the requested
 * name. The process is expected to begin in UTC.
 */
#include "helpers/Timezone.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TempDir.hpp"

using helpers::GetTimezoneName;
using helpers::SetTimezone;

TEST(Timezone, StartsAsUTC) {
  // Checked in a freshly started copy of this test program, whatever ran before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the check in a newly started copy of the binary, so zones set by
  // earlier tests are not seen. std::_Exit skips all cleanup, so only the exit code carries the
  // result.
  EXPECT_EXIT(std::_Exit(GetTimezoneName() == "UTC" ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(Timezone, SetAndRefuse) {
  struct Case {
    std::string name;
    std::string err;       // empty: accepted
    std::string reported;  // name afterwards
  };
  // Each case starts from "Asia/Tokyo" so a refused name visibly keeps it.
  const std::vector<Case> cases = {
      {"Europe/Amsterdam", "", "Europe/Amsterdam"},
      {"America/Argentina/Buenos_Aires", "", "America/Argentina/Buenos_Aires"},
      {"Africa/Abidjan", "", "Africa/Abidjan"},  // first and last of the list
      {"Zulu", "", "Zulu"},
      {"US/Eastern", "", "US/Eastern"},  // links are zones too
      {"Etc/GMT+5", "", "Etc/GMT+5"},
      {"UTC", "", "UTC"},
      {"", "", "UTC"},
      {"Local", "dont use local", "Asia/Tokyo"},
      {"Mars/Base", "unknown time zone Mars/Base", "Asia/Tokyo"},
      {"europe/amsterdam", "unknown time zone europe/amsterdam", "Asia/Tokyo"},
      {"Europe/Amsterdam/", "unknown time zone Europe/Amsterdam/", "Asia/Tokyo"},
      {"../../etc/passwd", "unknown time zone ../../etc/passwd", "Asia/Tokyo"},
      {"/etc/localtime", "unknown time zone /etc/localtime", "Asia/Tokyo"},
      {"Europe/../Europe/Amsterdam", "unknown time zone Europe/../Europe/Amsterdam", "Asia/Tokyo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An assertion, not an expectation, because every later check in the case depends on this
    // baseline being set.
    ASSERT_FALSE(SetTimezone("Asia/Tokyo"));
    const helpers::Error err = SetTimezone(c.name);
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_EQ(GetTimezoneName(), c.reported);
  }
}

TEST(Timezone, NameIsNeverOpenedAsAFile) {
  // A perfectly valid zone file outside the built-in list, reachable by path.
  testsupport::TempDir dir;
  const std::string copy = dir / "Amsterdam";
  // A real zone file, so a refusal can only come from the name not being on the list, not from its
  // content; the test needs the system zoneinfo copy to exist.
  std::filesystem::copy_file("/usr/share/zoneinfo/Europe/Amsterdam", copy);
  // The same file reached through a relative path with leading ".." parts; both spellings must be
  // refused.
  const std::string relative = "../../../.." + copy;
  for (const std::string& name : {copy, relative}) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(SetTimezone("UTC"));
    EXPECT_EQ(SetTimezone(name).Text(), "unknown time zone " + name);
    EXPECT_EQ(GetTimezoneName(), "UTC");
  }
}

TEST(Timezone, UpdateThroughTheAPI) {
  struct Case {
    std::string params;
    std::string err;
    std::string returned;
    std::string reported;
  };
  const std::vector<Case> cases = {
      {R"({"timezone":"Europe/Amsterdam"})", "", "Europe/Amsterdam", "Europe/Amsterdam"},
      {R"({"other":1,"TimeZone":"America/Argentina/Buenos_Aires"})", "", "America/Argentina/Buenos_Aires",
       "America/Argentina/Buenos_Aires"},
      {R"({})", "", "", "UTC"},
      {R"({"timezone":null})", "", "", "UTC"},
      {R"({"timezone":"Local"})", "dont use local", "", "Asia/Tokyo"},
      {R"({"timezone":"Mars/Base"})", "unknown time zone Mars/Base", "", "Asia/Tokyo"},
      {R"({"timezone":5})", "*", "", "Asia/Tokyo"},
      {R"(["Europe/Amsterdam"])", "*", "", "Asia/Tokyo"},
      {R"({"timezone":"Europe/Amsterdam")", "*", "", "Asia/Tokyo"},
      {"", "*", "", "Asia/Tokyo"},
  };
  // An absent or null member counts as the empty name: the zone becomes UTC and the returned name
  // is empty. A wrong member type, a non-object or malformed JSON fails before anything is set, so
  // Tokyo stays.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    ASSERT_FALSE(SetTimezone("Asia/Tokyo"));
    auto got = helpers::UpdateTimezoneAPI(c.params);
    if (c.err.empty()) {
      ASSERT_TRUE(got.Ok()) << got.Err().Text();
      EXPECT_EQ(*got, c.returned);
    } else {
      ASSERT_FALSE(got.Ok());
      if (c.err != "*") {  // "*": the decoder's own text
        EXPECT_EQ(got.Err().Text(), c.err);
      }
    }
    EXPECT_EQ(GetTimezoneName(), c.reported);
  }
}
