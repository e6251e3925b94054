/*
 * Table-driven tests of ParseOptions, the command-line parser that fills Options and returns a
 * status of Ok, Help or Bad, together with a complaint and the arguments left unparsed. Each case
 * gives the arguments and the expected status. For Ok, every field and the rest are compared; for
 * Bad, only a fragment of the complaint is searched for. The defaults are pinned separately, and
 * Usage is checked to list each option with its kind, help and default in alphabetical order.
 */
#include "main/Options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using app::Options;
using app::ParseStatus;

// Which fields matter depends on status: want and rest are read only for Ok, and complaint only
// for Bad.
struct Case {
  const char* label;
  std::vector<std::string> args;
  ParseStatus status;
  Options want;                   // checked when status is Ok
  std::vector<std::string> rest;  // checked when status is Ok
  const char* complaint = "";     // a part of the complaint, when status is Bad
};

// Builds the expected Options by editing a default one, so each case names only the fields it
// changes; the lambdas capture nothing and so convert to this function pointer.
Options With(void (*edit)(Options&)) {
  Options o;
  edit(o);
  return o;
}

TEST(ParseOptions, Table) {
  // Rules shown by the cases. One or two dashes introduce a name, and its value follows a blank or
  // =. A bare boolean never consumes the next argument, so "false" ends the options and stays in
  // rest. Parsing stops at the first non-option, at a lone "-", or after "--". A later repeat
  // overrides an earlier one. Help wins only if it is reached before the parse stops or meets an
  // error.
  const Case cases[] = {
      {"nothing gives the defaults", {}, ParseStatus::Ok, Options{}, {}},
      {"value after a blank", {"-port", "9090"}, ParseStatus::Ok, With([](Options& o) { o.Port = 9090; }), {}},
      {"value after =", {"-port=9090"}, ParseStatus::Ok, With([](Options& o) { o.Port = 9090; }), {}},
      {"two dashes",
       {"--port", "9090", "--logdir=/l"},
       ParseStatus::Ok,
       With([](Options& o) {
         // Double-dash names behave like single-dash ones, with either a blank or = before the
         // value.
         o.Port = 9090;
         o.LogDir = "/l";
       }),
       {}},
      {"all texts",
       {"-logdir", "/a", "-cfgdir", "/b", "-tmpdir", "/c/"},
       ParseStatus::Ok,
       With([](Options& o) {
         // Text values are stored verbatim, trailing slash included.
         o.LogDir = "/a";
         o.CfgDir = "/b";
         o.TmpDir = "/c/";
       }),
       {}},
      {"empty text value", {"-tmpdir="}, ParseStatus::Ok, With([](Options& o) { o.TmpDir = ""; }), {}},
      {"value holding =", {"-cfgdir=/x=y"}, ParseStatus::Ok, With([](Options& o) { o.CfgDir = "/x=y"; }), {}},
      {"booleans by name",
       {"-sim", "--startsynced", "-dev"},
       ParseStatus::Ok,
       With([](Options& o) {
         o.Sim = true;
         o.StartSynced = true;
         o.Dev = true;
       }),
       {}},
      {"boolean =true / =false",
       {"-sim=true", "-dev=false"},
       ParseStatus::Ok,
       With([](Options& o) { o.Sim = true; }),
       {}},
      {"boolean spellings",
       {"-sim=1", "-dev=T", "-startsynced=TRUE"},
       ParseStatus::Ok,
       With([](Options& o) {
         // 1, T and TRUE all read as true; "yes" and an empty value are rejected further down.
         o.Sim = true;
         o.Dev = true;
         o.StartSynced = true;
       }),
       {}},
      {"boolean never takes the next argument",
       {"-sim", "false", "-port", "1"},
       ParseStatus::Ok,
       With([](Options& o) { o.Sim = true; }),
       {"false", "-port", "1"}},
      {"last one wins",
       {"-port=1", "-port=2", "-sim", "-sim=false"},
       ParseStatus::Ok,
       With([](Options& o) { o.Port = 2; }),
       {}},
      {"stops at the first non-option",
       {"-port", "1", "run", "-sim"},
       ParseStatus::Ok,
       With([](Options& o) { o.Port = 1; }),
       {"run", "-sim"}},
      {"a lone dash is not an option", {"-", "-sim"}, ParseStatus::Ok, Options{}, {"-", "-sim"}},
      {"-- ends the options",
       {"-dev", "--", "-sim"},
       ParseStatus::Ok,
       With([](Options& o) { o.Dev = true; }),
       {"-sim"}},
      {"port is not range-checked", {"-port=70000"}, ParseStatus::Ok, With([](Options& o) { o.Port = 70000; }), {}},
      {"negative port is taken as given", {"-port", "-1"}, ParseStatus::Ok, With([](Options& o) { o.Port = -1; }), {}},
      {"explicit plus sign", {"-port=+80"}, ParseStatus::Ok, With([](Options& o) { o.Port = 80; }), {}},

      {"-h", {"-h"}, ParseStatus::Help, {}, {}},
      {"-help", {"-help"}, ParseStatus::Help, {}, {}},
      {"--help", {"--help"}, ParseStatus::Help, {}, {}},
      {"help after other options", {"-sim", "-h", "-nosuch"}, ParseStatus::Help, {}, {}},
      {"help after a non-option is not seen", {"x", "-h"}, ParseStatus::Ok, Options{}, {"x", "-h"}},

      {"unknown option", {"-nosuch"}, ParseStatus::Bad, {}, {}, "-nosuch"},
      {"unknown with value", {"--verbose=3"}, ParseStatus::Bad, {}, {}, "-verbose"},
      {"names are case-sensitive", {"-Port=1"}, ParseStatus::Bad, {}, {}, "-Port"},
      {"missing value", {"-port"}, ParseStatus::Bad, {}, {}, "-port"},
      {"missing text value", {"-sim", "-logdir"}, ParseStatus::Bad, {}, {}, "-logdir"},
      {"port not an integer", {"-port", "http"}, ParseStatus::Bad, {}, {}, "\"http\""},
      {"port with a fraction", {"-port=80.5"}, ParseStatus::Bad, {}, {}, "\"80.5\""},
      {"port empty", {"-port="}, ParseStatus::Bad, {}, {}, "-port"},
      {"port with trailing text", {"-port=80x"}, ParseStatus::Bad, {}, {}, "\"80x\""},
      {"port beyond int", {"-port=99999999999"}, ParseStatus::Bad, {}, {}, "out of range"},
      {"bad boolean", {"-sim=yes"}, ParseStatus::Bad, {}, {}, "\"yes\""},
      {"empty boolean", {"-dev="}, ParseStatus::Bad, {}, {}, "-dev"},
      {"three dashes", {"---sim"}, ParseStatus::Bad, {}, {}, "---sim"},
      {"no name", {"-=1"}, ParseStatus::Bad, {}, {}, "-=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto r = app::ParseOptions(c.args);
    // The status is asserted first, so field checks never run when the status differs; the
    // complaint is printed to help diagnose the mismatch.
    ASSERT_EQ(r.status, c.status) << r.complaint;
    if (c.status == ParseStatus::Ok) {
      EXPECT_EQ(r.options.Port, c.want.Port);
      EXPECT_EQ(r.options.Sim, c.want.Sim);
      EXPECT_EQ(r.options.StartSynced, c.want.StartSynced);
      EXPECT_EQ(r.options.Dev, c.want.Dev);
      EXPECT_EQ(r.options.LogDir, c.want.LogDir);
      EXPECT_EQ(r.options.CfgDir, c.want.CfgDir);
      EXPECT_EQ(r.options.TmpDir, c.want.TmpDir);
      EXPECT_EQ(r.rest, c.rest);
    }
    if (c.status == ParseStatus::Bad) {
      // Only a fragment must appear, e.g. the quoted value "http" for a bad port or "out of range"
      // for 99999999999.
      EXPECT_NE(r.complaint.find(c.complaint), std::string::npos) << r.complaint;
    }
  }
}

// These defaults also appear quoted in the Usage text below, so changing one means updating both
// tests.
TEST(ParseOptions, Defaults) {
  const Options o;
  EXPECT_EQ(o.Port, 8080);
  EXPECT_FALSE(o.Sim);
  EXPECT_FALSE(o.StartSynced);
  EXPECT_FALSE(o.Dev);
  EXPECT_EQ(o.LogDir, "/tmp/halden/logs");
  EXPECT_EQ(o.CfgDir, "/tmp/halden/config");
  EXPECT_EQ(o.TmpDir, "/tmp");
}

TEST(Usage, ListsEveryOptionAlphabeticallyWithKindHelpAndDefault) {
  const std::string u = app::Usage("quillon");
  // Each entry is matched exactly: "-name kind", a newline, four spaces and a tab before the help,
  // then the default, quoted for strings.
  const char* entries[] = {
      "-cfgdir string\n    \tDestination folder for configuration (default \"/tmp/halden/config\")\n",
      "-dev bool\n    \tDisable serving a BUILD static folder (default false)\n",
      "-logdir string\n    \tDestination folder for all logs (default \"/tmp/halden/logs\")\n",
      "-port int\n    \tSet port of backend (default 8080)\n",
      "-sim bool\n    \tStart simulation (default false)\n",
      "-startsynced bool\n    \tStart synced (default false)\n",
      "-tmpdir string\n    \tDestination temp files (default \"/tmp\")\n",
  };
  std::size_t from = 0;
  for (const char* e : entries) {
    const auto at = u.find(e, from);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << e << "\n" << u;
    // Searching from one past the last match enforces order; an entry that appears only earlier in
    // the text is not found.
    from = at + 1;
  }
  // rfind with position 0 can only match at the start, so this checks that the text begins with
  // the header.
  EXPECT_EQ(u.rfind("Usage of quillon:\n", 0), 0u);
}

}  // namespace
