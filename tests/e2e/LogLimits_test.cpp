// Drives the JSON-RPC endpoint of the real program as failing and hostile
// scripts would and reads what reaches its log: every distinct failure keeps
// a line of its own, repeats of one failure are held back whatever the
// caller varies in them, and a script that switches the recording on and off
// for seconds leaves the log a few KiB longer, not hundreds.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.hpp"
#include "support/HttpTestClient.hpp"
#include "support/IsolatedNetwork.hpp"
#include "support/ServerProcess.hpp"
#include "support/TempDir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kPort = 8080;

// The program with its directories, once it serves and its start-up lines
// (up to the last channel worker's) are in the log.
struct Started {
  testsupport::TempDir dir;
  testsupport::ServerProcess server{QUILLON_BINARY,
                                    {"-cfgdir", dir / "config", "-logdir", dir / "logs", "-tmpdir", dir / "tmp"}};
  std::string logFile = dir / "logs/server.log";

  bool Ready() {
    return testsupport::WaitForListener(kPort, 30s) && testsupport::Eventually([&] {
             return testsupport::ReadFile(logFile).find("datastream.store: adding worker 1 12") != std::string::npos;
           });
  }
  std::string Log() const { return testsupport::ReadFile(logFile); }
  // The log once `needle` is in it (lines reach the file from the log's own
  // thread, in the order they were logged).
  std::string LogWith(const std::string& needle) const {
    std::string text;
    testsupport::Eventually([&] {
      text = Log();
      return text.find(needle) != std::string::npos;
    });
    return text;
  }
};

std::size_t CountOf(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// How often the most written line of `text` was written, lines told apart
// as the limiter tells them: without date and time, without the count of
// lines held back (of its own message, or the spare line's of any), digits
// aside.
std::size_t MostRepeatedLine(const std::string& text, std::string* which) {
  std::map<std::string, std::size_t> seen;
  std::size_t most = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::size_t time = line.find(' ', line.find(' ') + 1);  // after the date and the time
    line = line.substr(time == std::string::npos ? 0 : time + 1);
    for (const char* count : {" suppressed=", " overflowSuppressed="}) {
      if (const auto held = line.find(count); held != std::string::npos) line.resize(held);
    }
    std::string key;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const bool digit = line[i] >= '0' && line[i] <= '9';
      if (!digit || i == 0 || line[i - 1] < '0' || line[i - 1] > '9') key += digit ? '#' : line[i];
    }
    if (++seen[key] > most) {
      most = seen[key];
      *which = key;
    }
  }
  return most;
}

// A name made of letters only, different for every i below 26^3: digits
// would be folded by the limiter anyway, letters are what a caller varies.
std::string Letters(int i) {
  return {static_cast<char>('a' + i % 26), static_cast<char>('a' + i / 26 % 26), static_cast<char>('a' + i / 676 % 26)};
}

// A failing call that nothing else here makes: once its line is in the log,
// so are those of every call before it.
const char* const kMarkerMethod = "getLog";
const char* const kMarkerParams = R"({"lines":"all"})";
const char* const kMarkerLine = "ERROR api error: Invalid Log Request Parameters";

TEST(LogLimits, EachDistinctApiErrorKeepsItsLineAndRepeatsAreHeldBack) {
  QUILLON_RUN_ISOLATED(
      [] {
        // Four different failing calls within one second: four lines. When the
        // test's own calls take longer than that second (a busy machine), the
        // scenario did not happen and is played again on a fresh program.
        std::optional<Started> started;
        struct Call {
          const char* method;
          const char* params;
          const char* line;
        };
        const Call four[] = {
            {"noSuchMethod", "{}", "ERROR api error: Method Not Found\n"},
            {"setRecord", "null", "ERROR api error: Invalid Params\n"},
            {"getBiasCurrent", R"({"ranks":"all"})", "ERROR api error: Invalid Channel Ranks or Value Structure: "},
            {"startIV", R"({"ranks":[1]})", "ERROR api error: IV Sweep Missing Required Parameter\n"},
        };
        Clock::time_point began;
        for (int play = 1;; ++play) {
          started.reset();  // the program of the play before ends first: the port is the same
          started.emplace();
          ASSERT_TRUE(started->Ready()) << started->server.Output();
          began = Clock::now();
          for (const Call& c : four) {
            EXPECT_NE(testsupport::RpcCall(kPort, c.method, c.params).find(R"("error")"), std::string::npos)
                << c.method;
          }
          const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
          if (took < 1s) break;
          ASSERT_LT(play, 4) << "the four calls never fell within one second";
          std::cout << "play " << play << ": the four calls took " << took.count() << " ms; playing again\n";
        }
        Started& run = *started;
        const std::string first = run.LogWith(four[3].line);
        for (const Call& c : four) EXPECT_EQ(CountOf(first, c.line), 1u) << c.method << "\n" << first;

        // 500 identical failing calls, and 500 each of two failures whose
        // caller-chosen parts (an invented method name, a time zone echoed in
        // the cause) differ every time: each failure repeats one line, which is
        // written at most once a second.
        const auto floodBegan = Clock::now();
        for (int i = 0; i < 500; ++i) {
          testsupport::RpcCall(kPort, "setRecord", "null");
          testsupport::RpcCall(kPort, "noSuchMethod" + Letters(i), "{}");
          testsupport::RpcCall(kPort, "updateTimezone", R"({"timezone":"Atlantis/)" + Letters(i) + R"("})");
        }
        // The repeats held back are counted on their failure's next line, which
        // may be written once a second has passed since its last one (the flood
        // can end within the second of the first four calls).
        std::this_thread::sleep_until(began + 1100ms);
        testsupport::RpcCall(kPort, "setRecord", "null");
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - floodBegan).count();
        testsupport::RpcCall(kPort, kMarkerMethod, kMarkerParams);
        const std::string all = run.LogWith(kMarkerLine);
        const std::string flood = all.substr(first.size());
        std::cout << "1,500 failing calls in " << seconds << " s; the log grew by " << flood.size() << " bytes\n";
        const std::size_t most = static_cast<std::size_t>(seconds) + 2;
        for (const char* failure : {"api error: Invalid Params", "api error: Method Not Found",
                                    "api error: Timezone Update Failed: unknown time zone Atlantis/"}) {
          EXPECT_LE(CountOf(flood, failure), most) << failure << "\n" << flood;
        }
        EXPECT_GT(CountOf(flood, "api error: Timezone Update Failed"), 0u) << flood;
        EXPECT_GT(CountOf(flood, " suppressed="), 0u) << flood;
        EXPECT_LE(CountOf(flood, "api error: "), 3 * most + 1) << flood;
      },
      std::chrono::seconds(150));  // up to four plays, then the flood, under the sanitizers
}

// One request on a kept connection; false when no answer came.
bool Post(testsupport::HttpConn& conn, const std::string& body) {
  const std::string request =
      "POST /api HTTP/1.1\r\nHost: quillon\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!conn.Send(request)) return false;
  const auto reply = conn.Read();
  return reply && reply->status == 200;
}

TEST(LogLimits, RecordingSwitchedOnAndOffByScriptsGrowsTheLogLittle) {
  QUILLON_RUN_ISOLATED(
      [] {
        Started run;
        ASSERT_TRUE(run.Ready()) << run.server.Output();
        const std::size_t before = run.Log().size();

        // Four scripts switch the recording on and off as fast as they are
        // answered, for ten seconds.
        const auto until = Clock::now() + 10s;
        std::atomic<std::uint64_t> calls{0}, failed{0};
        std::vector<std::thread> scripts;
        for (int s = 0; s < 4; ++s) {
          scripts.emplace_back([&] {
            testsupport::HttpConn conn(kPort);
            for (bool on = true; Clock::now() < until; on = !on) {
              const std::string body =
                  std::string(R"({"jsonrpc":"2.0","id":"1","method":"setRecord","params":{"value":)") +
                  (on ? "true" : "false") + "}}";
              if (Post(conn, body)) {
                calls.fetch_add(1);
              } else {
                failed.fetch_add(1);
                return;
              }
            }
          });
        }
        for (auto& t : scripts) t.join();
        EXPECT_EQ(failed.load(), 0u);

        testsupport::RpcCall(kPort, kMarkerMethod, kMarkerParams);
        const std::string after = run.LogWith(kMarkerLine);
        const std::size_t growth = after.size() - before;
        std::cout << calls.load() << " calls of setRecord in 10 s from 4 connections; the log grew by " << growth
                  << " bytes\n";
        EXPECT_GT(calls.load(), 30u);
        EXPECT_GT(CountOf(after, "INFO hdf5 recording: starting recording worker"), 0u);
        EXPECT_GT(CountOf(after, "INFO hdf5 recording: stopping recording worker"), 0u);
        EXPECT_LT(growth, 64u * 1024) << after.substr(before);
        // However fast the calls come, no line is written more than once a
        // second.
        std::string line;
        EXPECT_LE(MostRepeatedLine(after.substr(before), &line), 12u) << line;
      },
      std::chrono::seconds(90));
}

}  // namespace
