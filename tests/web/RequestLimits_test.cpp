/*
 * Checks that web::RequestLimitsForTarget picks the read timeout, write timeout, body limit and
 * streaming flag for a request target from its exact path. It also checks that web::RequestLimits,
 * given a POST header with the same target, gives an equal answer. All expected values sit in one
 * table, walked in order inside a single test.
 */
#include "web/RequestLimits.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using std::chrono::seconds;

// One expected row; streamed defaults to false, so most rows leave it out.
struct LimitsCase {
  std::string target;
  seconds read;
  seconds write;
  std::uint64_t body;
  bool streamed = false;
};

// 0 means "the server's default" (30 s read, 60 s write).
const LimitsCase kCases[] = {
    {"/api", seconds(0), seconds(0), 4194304},
    {"/api?x=1", seconds(0), seconds(0), 4194304},
    {"/API", seconds(0), seconds(0), 65536},   // routes ignore case, the limits do not
    {"/api/", seconds(0), seconds(0), 65536},  // nor a trailing slash
    {"/api/x", seconds(0), seconds(0), 65536},
    {"/upload/config", seconds(300), seconds(0), 52428800, true},
    {"/upload/", seconds(300), seconds(0), 52428800, true},
    {"/upload", seconds(0), seconds(0), 65536},
    {"/Upload/config", seconds(0), seconds(0), 65536},
    {"/download/log", seconds(0), seconds(3600), 65536},
    {"/download/iv?filetype=hdf5", seconds(0), seconds(3600), 65536},
    {"/heartbeat", seconds(0), seconds(31536000), 65536},
    {"/terminal_output", seconds(0), seconds(31536000), 65536},
    {"/heartbeat?x", seconds(0), seconds(31536000), 65536},
    {"/heartbeat/", seconds(0), seconds(0), 65536},
    {"/?/api", seconds(0), seconds(0), 65536},  // only the part before "?" counts
    {"/", seconds(0), seconds(0), 65536},
    {"", seconds(0), seconds(0), 65536},  // a missing target counts as "/"
};

TEST(RequestLimits, ChosenByExactPathInTableOrder) {
  for (const auto& c : kCases) {
    // Names the target in any failure message, since every row runs inside one test.
    SCOPED_TRACE("target \"" + c.target + "\"");
    const web::Limits got = web::RequestLimitsForTarget(c.target);
    EXPECT_EQ(got.readTimeout, c.read);
    EXPECT_EQ(got.writeTimeout, c.write);
    EXPECT_EQ(got.bodyLimit, c.body);
    EXPECT_EQ(got.streamBody, c.streamed);

    // The header-based lookup must agree with the string-based one for every row, the empty target
    // included.
    boost::beast::http::request_header<> header;
    header.method(boost::beast::http::verb::post);
    header.target(c.target);
    // Compares the whole Limits value, so it needs an equality operator covering all four members.
    EXPECT_EQ(web::RequestLimits(header), got);
  }
}

}  // namespace
