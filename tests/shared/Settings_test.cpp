// The settings aggregate and its document: the default document byte for
// byte, loading and its failures, the section dispatch of both forms, the
// debounced save on an injected clock, and the operations that replace or
// remove the document (restore, import, driver setup, delete) against a
// pending or running save.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "helpers/Json.hpp"
#include "helpers/Restart.hpp"
#include "helpers/Timezone.hpp"
#include "shared/DefaultCalibration.hpp"
#include "shared/Settings.hpp"
#include "support/FakeCommandRunner.hpp"
#include "support/FileSizeLimit.hpp"
#include "support/LogCapture.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"

using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------- the default document, by hand

// One channel of rack 1 with the default settings, under its rank.
constexpr const char* kChannel = R"(		"@RANK@": {
			"mcuId": 1,
			"cuId": @RANK@,
			"prescale": 16,
			"triggerV": 0.1,
			"triggerOffset": 0.64,
			"triggerGain": 0.325,
			"latchV": 0.05,
			"latchFLow": 0,
			"latchFHigh": 10000000000,
			"unlatchT": 100,
			"pgaGain": "0.25",
			"inverted": true,
			"resistorBias": 69900,
			"resistorCryo": 0,
			"resistorSeries": 0,
			"resistorParallel": 0,
			"biasV": 0,
			"biasVStart": 0,
			"biasVStop": 1,
			"biasVStep": 0.1
		})";

// Document text up to the channel entries, in the default document's member order with tab
// indentation.
constexpr const char* kHead = R"({
	"backend": {
		"timezone": "Europe/Amsterdam",
		"shutdown": false,
		"serialNumber": ""
	},
	"autocool": {
		"temperatureOverride": true,
		"temperatureOverrideTimeHours": 5,
		"baseTemperature": 4,
		"backingPumpDelayMinutes": 2,
		"turboDelayMinutes": 5,
		"delayBallastValveMinutes": 18,
		"timeToReachVacuumMinutes": 25,
		"targetPumpRps": 1450,
		"pressureOverride": true,
		"pressureOverrideTimeMinutes": 25,
		"targetPressure": 0.001,
		"compressorType": "F20",
		"mainType": "Tolva",
		"compressorIp": "",
		"mainIp": ""
	},
	"channels": {
)";

// Text after the channel entries. The camera grid is 4 by 3 because the default has 12 channels,
// and @X@ and @Y@ mark the calibration lists of both sensors.
constexpr const char* kTail = R"(
	},
	"frontend": {
		"ivConfig": {
			"start": 0,
			"stop": 20,
			"step": 1
		},
		"ivDownloadSettings": {
			"filename": "ivData",
			"extraDetails": "",
			"dataType": "json",
			"autoDownload": false,
			"timestampInFilename": true
		},
		"homepageTableColumns": {
			"status": false,
			"counts": true,
			"biasI": true,
			"triggerV": true
		},
		"recordDownloadSettings": {
			"dataType": "json"
		},
		"autoCooldownEnabled": false,
		"mainPlotMode": 0,
		"defaultModeSettings": {
			"waterfall": true,
			"lineplot": true
		},
		"hiddenColumns": []
	},
	"plotting": {
		"high_performance_mode": false,
		"normalized": true,
		"legend_enabled": false,
		"HomeCountsLine": {
			"ylog": false,
			"yscales_auto": true,
			"yscales_min": 0,
			"yscales_max": 0,
			"x_grid": false,
			"y_grid": true,
			"time_window": 0
		},
		"HomeCountsBar": {
			"ylog": false,
			"yscales_auto": true,
			"yscales_min": 0,
			"yscales_max": 0,
			"x_grid": false,
			"y_grid": true,
			"time_window": 0
		},
		"IVCounts": {
			"ylog": false,
			"yscales_auto": true,
			"yscales_min": 0,
			"yscales_max": 0,
			"x_grid": false,
			"y_grid": false,
			"time_window": 0
		},
		"IVVoltage": {
			"ylog": false,
			"yscales_auto": true,
			"yscales_min": 0,
			"yscales_max": 0,
			"x_grid": false,
			"y_grid": false,
			"time_window": 0
		},
		"HomeWaterfall": {
			"ymax": 1000000000,
			"colormapStyle": "Heat"
		},
		"CameraPlot": {
			"aspectRatio": 1,
			"custom": false,
			"cols": 4,
			"rows": 3,
			"map": {}
		},
		"temperaturePlotSettings": {
			"yscales_auto_voltage": true,
			"yscales_min_voltage": 0,
			"yscales_max_voltage": 10,
			"yscales_auto_temp": true,
			"yscales_min_temp": 0,
			"yscales_max_temp": 320,
			"time_window": "3days"
		}
	},
	"temperature": {
		"secondSensor": false,
		"1": {
			"calibration": {
				"x": [
@X@
				],
				"y": [
@Y@
				],
				"filename": "Default"
			}
		},
		"2": {
			"calibration": {
				"x": [
@X@
				],
				"y": [
@Y@
				],
				"filename": "Default"
			}
		}
	}
})";

// Replaces every occurrence, resuming after the inserted text so that text is not searched again.
void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// The numbers of the built-in calibration table as its source spells them,
// one per line at the depth of the document's lists.
std::string CalibrationList(const char* member) {
  // n.text is each number's literal text rather than a reformatted value, so the expected document
  // spells the numbers exactly as the table does.
  auto table = helpers::json::Parse(shared::DefaultCalibrationJSON());
  EXPECT_TRUE(table.Ok());
  const helpers::json::Value* list = table->Find(member);
  EXPECT_NE(list, nullptr);
  std::string out;
  for (const auto& n : list->elements) {
    if (!out.empty()) out += ",\n";
    // Five tabs, the depth of an entry inside the x and y lists; entries are joined by a comma and
    // newline, and the last has no comma.
    out += "\t\t\t\t\t" + n.text;
  }
  return out;
}

// The whole default document: head, twelve rack-1 channels, tail, then both sensors' calibration
// lists.
std::string ExpectedDefaultDocument() {
  std::string doc = kHead;
  bool first = true;
  // Channel keys in string order, as the document sorts map keys: "10" to "12" come before "2".
  for (const char* rank : {"1", "10", "11", "12", "2", "3", "4", "5", "6", "7", "8", "9"}) {
    if (!first) doc += ",\n";
    first = false;
    std::string ch = kChannel;
    ReplaceAll(ch, "@RANK@", rank);
    doc += ch;
  }
  doc += kTail;
  ReplaceAll(doc, "@X@", CalibrationList("x"));
  ReplaceAll(doc, "@Y@", CalibrationList("y"));
  return doc;
}

// ---------------------------------------------------------------- fixture

std::string Json(const dto::SettingsFile& f) { return *helpers::json::Encode(f, true); }

// Every test runs against a temporary folder, a command runner whose commands fail and a manual
// clock. No network tool really runs, and no debounced save fires until the test advances time.
class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Any command fails unless a test supplies its own runner, which leaves the MAC address empty.
    runner.OnAny(testsupport::FakeCommandRunner::Fails(helpers::Error("no network tools here")));
    env.Runner = &runner;
    env.Clock = clock;
    // The restart hooks only count restarts and record requested sleeps, so a test can check which
    // operations restart and after what delay.
    helpers::SetRestartHooks(
        [this](int) {
          ++restarts;
          return 0;
        },
        [this](std::chrono::seconds s) { sleeps.push_back(s); });
    // Each test starts from a known zone, because loading a document can change it.
    ASSERT_FALSE(helpers::SetTimezone("Europe/Amsterdam"));
  }
  void TearDown() override {
    // Clears the hooks and sets the zone back to UTC, so neither carries into later tests.
    helpers::SetRestartHooks({}, {});
    EXPECT_FALSE(helpers::SetTimezone("UTC"));
  }

  std::string Doc() const { return dir / "config.json"; }
  std::string Bak() const { return dir / "config_bak.json"; }

  // InitConfig loads the document, or writes the default one when none exists. The helper returns
  // null on failure and reports the error in the test output.
  std::shared_ptr<shared::Settings> Init() {
    auto s = shared::InitConfig(Doc(), "1.3.1", "abc", env);
    EXPECT_TRUE(s.Ok()) << s.Err().Text();
    return s.Ok() ? *s : nullptr;
  }

  // Writes `text` as the document and loads it.
  std::shared_ptr<shared::Settings> InitWith(const std::string& text) {
    testsupport::WriteFile(Doc(), text);
    return Init();
  }

  // Sorted names, so expected lists do not depend on directory order.
  std::vector<std::string> DirEntries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testsupport::TempDir dir;
  testsupport::FakeCommandRunner runner;
  // A test may replace the clock, but must then set env.Clock again, as the debounce test does.
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  shared::SettingsEnv env;
  int restarts = 0;
  std::vector<std::chrono::seconds> sleeps;
};

}  // namespace

// ---------------------------------------------------------------- start-up

TEST_F(SettingsStore, FreshStartWritesTheDefaultDocumentAndRestartReadsItBack) {
  // Standard output is captured to check that the directory line is the only thing the default
  // save prints.
  testing::internal::CaptureStdout();
  auto s = Init();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s);

  EXPECT_EQ(out, dir.Path() + "\n");
  const std::string written = testsupport::ReadFile(Doc());
  EXPECT_EQ(written, ExpectedDefaultDocument());
  struct stat st {};
  ASSERT_EQ(::stat(Doc().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, mode_t{0600});
  // The document is the only entry in the folder: the temporary file was renamed onto it.
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"config.json"});

  // The default system: one microcontroller, twelve channels, their IV results.
  EXPECT_EQ(s->Mcus.Size(), 1u);
  EXPECT_NE(s->Mcus.Get(1), nullptr);
  EXPECT_EQ(s->Channels.Size(), 12u);
  ASSERT_EQ(s->IVData.Channels().size(), 12u);
  const auto iv = s->IVData.Find(12)->GetRequest();
  // Stop and step are the channel's biasVStop 1 and biasVStep 0.1 divided by its resistorBias
  // 69900, in float.
  EXPECT_EQ(iv.Stop, 1.0f / 69900.0f);
  EXPECT_EQ(iv.Step, 0.1f / 69900.0f);
  EXPECT_EQ(iv.IntSize, 10u);

  // A restart loads the document without writing it, and it reads back unchanged.
  testing::internal::CaptureStdout();
  auto again = Init();
  // A restart writes nothing, so no directory line is printed.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(again);
  // The loaded file form encodes back to the written text byte for byte.
  EXPECT_EQ(Json(again->GetFile()), written);
  EXPECT_EQ(again->Channels.Size(), 12u);
  EXPECT_EQ(again->Mcus.Size(), 1u);
  EXPECT_EQ(again->IVData.Channels().size(), 12u);
}

// The folder does not exist, so the default save fails. The start still succeeds on default
// settings and logs one warning naming the temporary file it tried to open.
TEST_F(SettingsStore, FailingDefaultWriteIsLoggedAndDefaultsServe) {
  testsupport::LogCapture logs;
  auto s = shared::InitConfig(dir / "missing/config.json", "1.3.1", "abc", env);
  ASSERT_TRUE(s.Ok()) << s.Err().Text();
  EXPECT_EQ((*s)->Channels.Size(), 12u);
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN Failed to save default config: open " + dir.Path() + "/missing/temp-"),
            std::string::npos)
      << lines[0];
}

// Each invalid document fails the start, prints nothing and stays on disk as written.
TEST_F(SettingsStore, InvalidDocumentStopsStartAndStaysUntouched) {
  const struct {
    const char* name;
    const char* doc;
    const char* want;  // the start of the error text
  } cases[] = {
      {"not JSON", "{\"backend\": ", "json: "},
      {"wrong type", R"({"backend": {"shutdown": "yes"}})", "json: member \"backend\": json: member \"shutdown\""},
      {"channel key not decimal", R"({"channels": {"one": {"mcuId": 1, "cuId": 1}}})",
       "json: member \"channels\": json: invalid map key one"},
      {"number out of range", R"({"frontend": {"mainPlotMode": 256}})",
       "json: member \"frontend\": json: member \"mainPlotMode\""},
      {"rule violated", R"({"frontend": {"homePageDividerPos": 1.5}})",
       "validation failed: 'frontend.homePageDividerPos' fails rule 'lte=1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteFile(Doc(), c.doc);
    testing::internal::CaptureStdout();
    auto s = shared::InitConfig(Doc(), "1.3.1", "abc", env);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(s.Ok());
    // rfind(want, 0) == 0 checks that the error text begins with the wanted prefix.
    EXPECT_EQ(s.Err().Text().rfind(c.want, 0), 0u) << s.Err().Text();
    EXPECT_EQ(testsupport::ReadFile(Doc()), c.doc);
  }
}

TEST_F(SettingsStore, LoadingAppliesWhatTheDocumentHolds) {
  // Unknown members are ignored; "channels" keyed by rank 13 holds rack 2's first unit.
  auto s = InitWith(R"({"extra": {"x": 1}, "channels": {"13": {"mcuId": 2, "cuId": 1, "biasV": 0.5}}})");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Channels.Size(), 1u);
  auto ch = s->Channels.Get(13);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(ch->GetID(), (std::pair<std::uint8_t, std::uint8_t>{2, 1}));
  EXPECT_EQ(ch->Load().BiasV, 0.5f);
  EXPECT_EQ(s->Mcus.Size(), 1u);
  EXPECT_NE(s->Mcus.Get(2), nullptr);
  ASSERT_NE(s->IVData.Find(13), nullptr);
  // A single channel makes the computed camera grid one column wide.
  EXPECT_EQ(s->Plotting->CameraPlot.GetConfig().Cols, 1u);
  // Without "temperature": both default calibrations, sensor 2 off.
  const auto t = s->Temperature->GetFile();
  EXPECT_EQ(t.SecondSensor, false);
  EXPECT_EQ(*t.Sensor1->Calibration->FileName, "Default");
  EXPECT_EQ(*t.Sensor2->Calibration->FileName, "Default");

  // Without "channels": no channels, microcontrollers or IV results.
  s = InitWith(R"({"backend": {"serialNumber": "SN-7"}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Channels.Size(), 0u);
  EXPECT_EQ(s->Mcus.Size(), 0u);
  EXPECT_TRUE(s->IVData.Channels().empty());
  // Only the backend section is given, and its serial number is applied.
  EXPECT_EQ(s->Backend->GetSerial(), "SN-7");
}

TEST_F(SettingsStore, FailingSectionIsLoggedAndTheRestLoads) {
  testsupport::LogCapture logs;
  // An unknown zone and an empty calibration name fail their sections; the
  // serial number, the channel and the cooldown value load all the same.
  auto s =
      InitWith(R"({"backend": {"timezone": "Nowhere/City", "serialNumber": "SN-1"},)"
               R"( "autocool": {"targetPressure": 0.5},)"
               R"( "channels": {"1": {"mcuId": 1, "cuId": 1}},)"
               R"( "temperature": {"secondSensor": true, "1": {"calibration": {"filename": "", "x": [], "y": []}}}})");
  ASSERT_TRUE(s);
  // The unknown zone is refused, so the fixture's zone stays, while the serial number in the same
  // section still loads.
  EXPECT_EQ(helpers::GetTimezoneName(), "Europe/Amsterdam");
  EXPECT_EQ(s->Backend->GetSerial(), "SN-1");
  EXPECT_EQ(*s->AutoCool->GetConfig().TargetPressure, 0.5);
  EXPECT_EQ(s->Channels.Size(), 1u);
  // The failed temperature section also leaves secondSensor off, although the document asks for
  // it.
  EXPECT_FALSE(s->Temperature->IsSecondSensorEnabled());
  std::string all;
  for (const auto& l : logs.Lines()) all += l;
  EXPECT_NE(all.find("ERROR unknown time zone Nowhere/City"), std::string::npos) << all;
  EXPECT_NE(all.find("ERROR missing filename calibration"), std::string::npos) << all;
}

TEST_F(SettingsStore, CalibrationNameWithAmpersandRoundTrips) {
  auto s = InitWith(
      R"({"temperature": {"1": {"calibration": {"filename": "cal&co.txt", "x": [0.5, 1.6], "y": [300, 4]}}}})");
  ASSERT_TRUE(s);
  testing::internal::CaptureStdout();
  ASSERT_FALSE(s->Save(Doc()));
  testing::internal::GetCapturedStdout();
  EXPECT_NE(testsupport::ReadFile(Doc()).find(R"("filename": "cal\u0026co.txt")"), std::string::npos);
  auto again = Init();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->Temperature->GetFile().Sensor1->Calibration->FileName, "cal&co.txt");
}

TEST_F(SettingsStore, MacAddressIsReadThroughTheNetworkTools) {
  testsupport::FakeCommandRunner net;
  // Answers the two commands the MAC lookup runs: the wan interface status, then eth1's device
  // status filtered to its MAC address.
  net.On(
      "ubus call network.interface.wan status",
      testsupport::FakeCommandRunner::Output(
          R"({"proto":"dhcp","ipv4-address":[{"address":"10.0.0.5","mask":24}],"route":[{"target":"0.0.0.0","nexthop":"10.0.0.1"}]})"));
  net.On(R"(ubus call network.device status '{"name":"eth1"}' | jsonfilter -e '@.macaddr')",
         testsupport::FakeCommandRunner::Output("aa:bb:cc:dd:ee:ff"));
  shared::SettingsEnv withNet = env;
  withNet.Runner = &net;
  auto s = shared::NewSettings(Doc(), "1.3.1", "abc", withNet);
  ASSERT_TRUE(s.Ok());
  EXPECT_EQ((*s)->Backend->GetMAC(), "aa:bb:cc:dd:ee:ff");

  // With the failing runner the MAC is empty, and creating the settings still succeeds.
  s = shared::NewSettings(Doc(), "1.3.1", "abc", env);  // the tools fail
  ASSERT_TRUE(s.Ok());
  EXPECT_EQ((*s)->Backend->GetMAC(), "");
}

// ---------------------------------------------------------------- section dispatch

TEST_F(SettingsStore, RequestRulesRefuseBeforeAnythingApplies) {
  auto s = Init();
  ASSERT_TRUE(s);
  // The rules are checked on the whole request first, so the valid backend change is not applied
  // when a frontend rule fails.
  helpers::Error e = s->ValidateRequest(R"({"backend": {"intTime": 20}, "frontend": {"homePageDividerPos": 2}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "validation failed: 'frontend.homePageDividerPos' fails rule 'lte=1'");
  // IntSize keeps its start value; the next test shows intTime 20 applied as IntSize 2.
  EXPECT_EQ(s->Backend->IntSize.load(), 100u);
}

TEST_F(SettingsStore, RequestStopsAtTheFirstFailingSection) {
  auto s = Init();
  ASSERT_TRUE(s);
  // Sections apply in the order backend, autocool, channels, frontend, mcus. triggerV 11 is
  // outside the channel's range, so backend and autocool are applied and frontend and mcus are
  // not.
  helpers::Error e = s->ValidateRequest(R"({"backend": {"intTime": 20}, "autocool": {"targetPressure": 0.5},)"
                                        R"( "channels": {"1": {"triggerV": 11}}, "frontend": {"mainPlotMode": 2},)"
                                        R"( "mcus": {"1": {"mcuStatus": 9}}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "triggerV is out of range -10 to 10V");
  EXPECT_EQ(s->Backend->IntSize.load(), 2u);                 // applied before
  EXPECT_EQ(*s->AutoCool->GetConfig().TargetPressure, 0.5);  // applied before
  EXPECT_EQ(*s->Frontend->GetRequest().MainPlotMode, 0u);    // after: not applied
  EXPECT_EQ(s->Mcus.Get(1)->GetStatus(), 0u);                // never applied

  // A request that passes applies every section it carries.
  ASSERT_FALSE(s->ValidateRequest(R"({"channels": {"2": {"triggerV": 0.2}}, "temperature": {"secondSensor": true}})"));
  EXPECT_EQ(s->Channels.Get(2)->Load().TriggerV, 0.2f);
  EXPECT_TRUE(s->Temperature->IsSecondSensorEnabled());
}

TEST_F(SettingsStore, RequestFormCarriesEverySection) {
  auto s = Init();
  ASSERT_TRUE(s);
  // GetRequest(true) fills every section, each in its API form.
  const dto::Settings r = s->GetRequest(true);
  ASSERT_TRUE(r.Backend && r.AutoCool && r.Channels && r.Frontend && r.Mcus && r.Plotting && r.Temperature);
  EXPECT_EQ(r.Backend->IsRecording, true);
  EXPECT_EQ(r.Channels->size(), 12u);
  EXPECT_EQ(r.Mcus->size(), 1u);
  EXPECT_TRUE(r.Channels->at(1).BiasI.has_value());  // the API form, not the file form
  EXPECT_FALSE(r.Channels->at(1).BiasV.has_value());
}

// ---------------------------------------------------------------- debounced save

TEST_F(SettingsStore, DebouncedSaveFollowsTheLastRequestByThreeSeconds) {
  struct Case {
    const char* name;
    // Each request changes the serial and calls ApplyToFile at its time; each check gives a time
    // and the number of document saves expected by then.
    std::vector<std::chrono::milliseconds> requests;                // times of ApplyToFile
    std::vector<std::pair<std::chrono::milliseconds, int>> checks;  // (time, saves so far)
  };
  const Case cases[] = {
      {"three requests within 3 s: one save, 3 s after the last",
       {0ms, 1000ms, 2000ms},
       {{4999ms, 0}, {5000ms, 1}, {60000ms, 1}}},
      {"requests 3 s apart: two saves", {0ms, 3000ms}, {{2999ms, 0}, {3000ms, 1}, {5999ms, 1}, {6000ms, 2}}},
      {"just inside the window", {0ms, 2999ms}, {{5998ms, 0}, {5999ms, 1}, {60000ms, 1}}},
  };
  // A fresh clock and settings per case, so no timer left by an earlier case can fire.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock = std::make_shared<testsupport::ManualClock>();
    env.Clock = clock;
    auto s = Init();
    ASSERT_TRUE(s);
    int saves = 0;
    // The hook runs before each rename; counting only renames onto the document ignores writes to
    // any other path.
    s->SetBeforeRenameHook([&](const std::string& path) {
      if (path == Doc()) ++saves;
    });

    // Events in time order: requests, then checks at equal times.
    std::size_t r = 0;
    std::chrono::milliseconds now{0};
    testing::internal::CaptureStdout();
    for (const auto& [at, want] : c.checks) {
      // Requests due at or before a check run first, each at its own time. In the first case,
      // requests at 0, 1000 and 2000 ms leave one save due at 5000 ms, so the check at 4999 ms
      // sees none.
      while (r < c.requests.size() && c.requests[r] <= at) {
        clock->Advance(c.requests[r] - now);
        now = c.requests[r];
        // A distinct serial per request shows which snapshot reached the disk.
        s->Backend->SetSerial("serial " + std::to_string(r));
        s->ApplyToFile();
        ++r;
      }
      clock->Advance(at - now);
      now = at;
      EXPECT_EQ(saves, want) << "at " << at.count() << " ms";
    }
    testing::internal::GetCapturedStdout();
    // The document holds the last request's serial, in every case.
    EXPECT_EQ(*shared::LoadFromFile(Doc(), "1.3.1", "abc", env).Value()->Backend->GetFile().SerialNumber,
              "serial " + std::to_string(c.requests.size() - 1));
  }
}

TEST_F(SettingsStore, FailedSaveIsReportedAndTheOldDocumentStays) {
  auto s = Init();
  ASSERT_TRUE(s);
  const std::string before = testsupport::ReadFile(Doc());
  s->Backend->SetSerial("lost");
  s->ApplyToFile();

  testsupport::LogCapture logs;
  testing::internal::CaptureStdout();
  {
    testsupport::FileSizeLimit limit(1024);  // far below the document, above these lines
    // Advancing 3 s fires the pending save while the size limit is in force.
    clock->Advance(3s);
  }
  const std::string out = testing::internal::GetCapturedStdout();

  // The write's error, naming the temporary file, is printed twice.
  const std::string head = dir.Path() + "\nError writing to temporary file: ";
  ASSERT_EQ(out.rfind(head, 0), 0u) << out;
  // The error text runs from the end of the head to the next newline.
  const std::string err = out.substr(head.size(), out.find('\n', head.size()) - head.size());
  EXPECT_EQ(out, head + err + "\nError saving settings: " + err + "\n");
  EXPECT_EQ(err.rfind("write " + dir.Path() + "/temp-", 0), 0u) << err;
  // 21 is the length of ".json: File too large", the expected end of the error text.
  EXPECT_EQ(err.substr(err.size() - 21), ".json: File too large") << err;
  // The log names the document and the cause too.
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The log line quotes the error and ends with a newline.
  EXPECT_TRUE(lines[0].ends_with(" ERROR settings save failed file=" + Doc() + " error=\"" + err + "\"\n")) << lines[0];
  EXPECT_EQ(testsupport::ReadFile(Doc()), before);
  // No temporary file is left after the failed write.
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"config.json"});
  EXPECT_EQ(s->Backend->GetSerial(), "lost");  // the live settings keep the change
}

TEST_F(SettingsStore, SavesLandInSnapshotOrder) {
  auto s = Init();
  ASSERT_TRUE(s);
  // The older save (serial "old") is held just before its rename while a
  // newer one (serial "new") completes; the older one must then be dropped.
  s->Backend->SetSerial("old");
  // The flag makes the hook act once, so the nested save's own rename does not nest again.
  bool nested = false;
  s->SetBeforeRenameHook([&](const std::string&) {
    if (nested) return;
    nested = true;
    s->Backend->SetSerial("new");
    // The newer save runs to completion inside the older save's hook, between its temporary write
    // and its rename.
    EXPECT_FALSE(s->Save(Doc()));
  });
  testing::internal::CaptureStdout();
  EXPECT_FALSE(s->Save(Doc()));
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(nested);
  // The newer serial survives because the older save's rename is dropped, and its temporary file
  // goes with it.
  EXPECT_NE(testsupport::ReadFile(Doc()).find(R"("serialNumber": "new")"), std::string::npos);
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"config.json"});
}

// ---------------------------------------------------------------- backup, restore, import, delete

TEST(BackupPath, ExtensionReplaced) {
  // The file name's last extension, if any, becomes "_bak.json"; a dot in a folder name is no
  // extension, and only the final ".json" of "config.v2.json" is replaced.
  EXPECT_EQ(shared::BackupPath("/x/config.json"), "/x/config_bak.json");
  EXPECT_EQ(shared::BackupPath("/x/config"), "/x/config_bak.json");
  EXPECT_EQ(shared::BackupPath("/x.d/config"), "/x.d/config_bak.json");
  EXPECT_EQ(shared::BackupPath("config.v2.json"), "config.v2_bak.json");
}

TEST_F(SettingsStore, RestoreWithoutBackupFailsAndDoesNotRestart) {
  auto s = Init();
  ASSERT_TRUE(s);
  const std::string before = testsupport::ReadFile(Doc());
  s->Backend->SetSerial("pending");
  s->ApplyToFile();
  // No backup exists, so LoadRestore fails with an error IsMissingDocument recognises, before any
  // restart.
  helpers::Error e = s->LoadRestore();
  ASSERT_TRUE(e);
  EXPECT_TRUE(shared::IsMissingDocument(e));
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(testsupport::ReadFile(Doc()), before);
  // The pending save was not disturbed.
  testing::internal::CaptureStdout();
  // The save armed before the failed restore still fires after 3 s.
  clock->Advance(3s);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(testsupport::ReadFile(Doc()).find(R"("serialNumber": "pending")"), std::string::npos);
}

TEST_F(SettingsStore, RestoreThatCannotWriteChangesNothing) {
  auto s = Init();
  ASSERT_TRUE(s);
  const std::string before = testsupport::ReadFile(Doc());
  testsupport::WriteFile(Bak(), R"({"backend": {"serialNumber": "restored", "timezone": "UTC"}})");
  s->Backend->SetSerial("pending");
  s->ApplyToFile();

  testing::internal::CaptureStdout();
  helpers::Error e;
  {
    testsupport::FileSizeLimit limit(1024);  // the restored document cannot be written
    // The backup loads, but writing it as the document fails under the size limit.
    e = s->LoadRestore();
  }
  EXPECT_TRUE(e);
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(testsupport::ReadFile(Doc()), before);
  // Loading the backup set its zone; the live one is back.
  EXPECT_EQ(helpers::GetTimezoneName(), "Europe/Amsterdam");
  // The save that was pending is armed again and still happens.
  EXPECT_EQ(clock->Pending(), 1u);
  // The re-armed save fires and writes the live change, within the same size limit-free state as
  // before the restore.
  clock->Advance(3s);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(testsupport::ReadFile(Doc()).find(R"("serialNumber": "pending")"), std::string::npos);
}

// Each operation that replaces or removes the document for the next start
// cancels the pending save, and no save of the live settings follows it.
TEST_F(SettingsStore, ReplacingOperationsCancelAndBlockSaves) {
  struct Case {
    const char* name;
    std::function<helpers::Error(shared::Settings&)> op;
    const char* wantSerial;  // in the document afterwards; nullptr: no document
    int wantRestarts;
    std::vector<std::chrono::seconds> wantSleeps;
  };
  // Restore restarts without a sleep, import sleeps one second and then restarts, and driver setup
  // and delete do not restart.
  const std::vector<Case> cases = {
      {"restore", [](shared::Settings& s) { return s.LoadRestore(); }, "backed up", 1, {}},
      {"import",
       [](shared::Settings& s) {
         return s.ValidateImportBytes(R"({"backend": {"serialNumber": "imported"}, "unknown": 1})");
       },
       "imported",
       1,
       {std::chrono::seconds(1)}},
      {"driver setup",
       [](shared::Settings& s) {
         dto::SettingsFile f = s.GetFile();
         f.Backend->SerialNumber = "new setup";
         return s.ReplaceFile(f);
       },
       "new setup",
       0,
       {}},
      {"delete", [](shared::Settings& s) { return s.DeleteFile(); }, nullptr, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Doc());
    std::filesystem::remove(Bak());
    restarts = 0;
    sleeps.clear();
    testing::internal::CaptureStdout();
    auto s = Init();
    ASSERT_TRUE(s);
    // The backup is taken with serial "backed up", so a restored document can be told from the
    // live change.
    s->Backend->SetSerial("backed up");
    ASSERT_FALSE(s->CreateRestore());
    // Commands run so far, so the check below can show the operation itself ran none.
    const auto commandsBefore = runner.Texts().size();

    s->Backend->SetSerial("live change");
    s->ApplyToFile();
    ASSERT_EQ(clock->Pending(), 1u);
    // Each operation succeeds and leaves no save pending.
    ASSERT_FALSE(c.op(*s));
    EXPECT_EQ(clock->Pending(), 0u);

    // Neither the cancelled save nor a later request writes the live settings.
    s->ApplyToFile();
    clock->Advance(1min);
    // A direct Save after the operation is refused as well and returns an error.
    EXPECT_TRUE(s->Save(Doc()));
    testing::internal::GetCapturedStdout();

    if (c.wantSerial == nullptr) {
      EXPECT_FALSE(std::filesystem::exists(Doc()));
    } else {
      EXPECT_NE(testsupport::ReadFile(Doc()).find(std::string(R"("serialNumber": ")") + c.wantSerial + "\""),
                std::string::npos)
          << testsupport::ReadFile(Doc());
    }
    EXPECT_EQ(restarts, c.wantRestarts);
    EXPECT_EQ(sleeps, c.wantSleeps);
    EXPECT_EQ(runner.Texts().size(), commandsBefore);  // loading the backup reads no MAC
    // The backup itself may still be written.
    EXPECT_FALSE(s->CreateRestore());
  }
}

TEST_F(SettingsStore, ImportWritesTheDecodedRecordOnly) {
  auto s = Init();
  ASSERT_TRUE(s);
  testing::internal::CaptureStdout();
  // The decode matched "BACKEND" to the backend section and dropped "serial" and "other"; only the
  // decoded record is written.
  ASSERT_FALSE(s->ValidateImportBytes(R"({"BACKEND": {"serialNumber": "x", "serial": "y"}, "other": [1]})"));
  testing::internal::GetCapturedStdout();
  // Only members the upload set appear, and absent sections are not filled with defaults.
  EXPECT_EQ(testsupport::ReadFile(Doc()), "{\n\t\"backend\": {\n\t\t\"serialNumber\": \"x\"\n\t}\n}");

  // Undecodable or rule-breaking uploads write nothing and do not restart.
  const std::string before = testsupport::ReadFile(Doc());
  restarts = 0;
  // "[1]" is not an object, and intTime 1 breaks a rule; both are refused before anything is
  // written.
  EXPECT_TRUE(s->ValidateImportBytes("[1]"));
  EXPECT_TRUE(s->ValidateImportBytes(R"({"backend": {"intTime": 1}})"));
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(testsupport::ReadFile(Doc()), before);
}

TEST_F(SettingsStore, RestoreWritesTheLoadedSettings) {
  // The backup names only a serial number; the restored document is the
  // defaults with it applied, sections included that the backup lacks.
  auto s = InitWith(R"({"channels": {"1": {"mcuId": 1, "cuId": 1}}})");
  ASSERT_TRUE(s);
  testsupport::WriteFile(Bak(), R"({"backend": {"serialNumber": "restored", "timezone": "UTC"}})");
  testing::internal::CaptureStdout();
  // The backup lacks "channels", so the restored document has none, unlike the live settings.
  ASSERT_FALSE(s->LoadRestore());
  testing::internal::GetCapturedStdout();
  auto again = Init();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Backend->GetSerial(), "restored");
  EXPECT_EQ(again->Channels.Size(), 0u);
  // Sections the backup lacks are written from the defaults.
  EXPECT_NE(testsupport::ReadFile(Doc()).find("\"frontend\": {"), std::string::npos);
  EXPECT_EQ(restarts, 1);
}

TEST_F(SettingsStore, RestoreWinsOverASaveAlreadyUnderWay) {
  auto s = Init();
  ASSERT_TRUE(s);
  testsupport::WriteFile(Bak(), R"({"backend": {"serialNumber": "restored"}})");
  s->Backend->SetSerial("live");
  s->ApplyToFile();
  // The debounced save has its snapshot and complete temporary file when the
  // restore runs; its rename must not land over the restored document.
  bool restored = false;
  s->SetBeforeRenameHook([&](const std::string&) {
    if (restored) return;
    restored = true;
    // The restore runs inside the save's hook, after its temporary file is complete and before its
    // rename.
    EXPECT_FALSE(s->LoadRestore());
  });
  testing::internal::CaptureStdout();
  clock->Advance(3s);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(restored);
  // The dropped rename is not reported as a save error.
  EXPECT_EQ(out.find("Error saving settings"), std::string::npos) << out;
  EXPECT_NE(testsupport::ReadFile(Doc()).find(R"("serialNumber": "restored")"), std::string::npos);
  // The dropped save's temporary file is removed; only the document and the backup remain.
  EXPECT_EQ(DirEntries(), (std::vector<std::string>{"config.json", "config_bak.json"}));
}

TEST_F(SettingsStore, DeleteWinsOverASaveAlreadyUnderWay) {
  auto s = Init();
  ASSERT_TRUE(s);
  s->ApplyToFile();
  bool deleted = false;
  s->SetBeforeRenameHook([&](const std::string&) {
    if (deleted) return;
    deleted = true;
    // The delete runs between the save's temporary write and its rename.
    EXPECT_FALSE(s->DeleteFile());
  });
  testing::internal::CaptureStdout();
  clock->Advance(3s);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(deleted);
  // Neither the document nor the save's temporary file remains.
  EXPECT_TRUE(DirEntries().empty());
}

TEST_F(SettingsStore, FailedDeleteKeepsSavingAndRearmsThePendingSave) {
  auto s = Init();
  ASSERT_TRUE(s);
  // Removing the document first makes the delete fail.
  std::filesystem::remove(Doc());
  s->Backend->SetSerial("kept");
  s->ApplyToFile();
  helpers::Error e = s->DeleteFile();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "remove " + Doc() + ": No such file or directory");
  testing::internal::CaptureStdout();
  // The save armed before the failed delete fires and writes the document again.
  clock->Advance(3s);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(testsupport::ReadFile(Doc()).find(R"("serialNumber": "kept")"), std::string::npos);
}

// ---------------------------------------------------------------- what stands in the document's place

namespace {

// What a folder holds, below it and by name: a file's bits and content (its
// size when long), a
// link's target, or the kind of anything else.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).string();
    // Filled by lstat, so a link is reported as a link rather than followed.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "link to " + std::filesystem::read_symlink(e.path()).string();
    } else if (S_ISREG(st.st_mode)) {
      char mode[8];
      // Permission bits as four octal digits, such as 0600.
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      const std::string text = testsupport::ReadFile(e.path().string());
      // Files over 100 bytes are shown by size to keep the map short.
      out[rel] =
          std::string("file ") + mode + " " + (text.size() <= 100 ? text : std::to_string(text.size()) + " bytes");
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = "directory";
    } else if (S_ISFIFO(st.st_mode)) {
      out[rel] = "fifo";
    } else {
      out[rel] = "other";
    }
  }
  return out;
}

// chmod after writing sets exactly the given bits.
void WriteWithMode(const std::string& path, const std::string& text, mode_t mode) {
  testsupport::WriteFile(path, text);
  ::chmod(path.c_str(), mode);
}

// A small valid document whose serial number shows that it was loaded.
constexpr const char* kSmallDoc = R"({"backend": {"serialNumber": "mine"}})";

}  // namespace

// Each case prepares the settings folder (dir/config) and its neighbour
// (dir/other), starts, and checks the outcome and that the user's files
// stay as they were: only the store's own leftovers go.
TEST_F(SettingsStore, WhatStandsInTheDocumentsPlace) {
  const std::string doc = dir / "config/config.json";
  const struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string error;                 // empty: the start succeeds
    std::vector<std::string> removed;  // entries that go
  } cases[] = {
      {"link to a document in another folder",
       [&] {
         WriteWithMode(dir / "other/real.json", kSmallDoc, 0640);
         std::filesystem::create_symlink("../other/real.json", doc);
       },
       "",
       {}},
      {"dangling link",
       [&] { std::filesystem::create_symlink("../other/gone.json", doc); },
       "settings document " + doc + " is a symbolic link to ../other/gone.json, which leads to no file",
       {}},
      {"FIFO",
       [&] { ASSERT_EQ(::mkfifo(doc.c_str(), 0600), 0); },
       "settings document " + doc + " is a FIFO, not a regular file",
       {}},
      {"link to a FIFO",
       [&] {
         ASSERT_EQ(::mkfifo((dir / "other/pipe").c_str(), 0600), 0);
         std::filesystem::create_symlink(dir / "other/pipe", doc);
       },
       "settings document " + doc + " is a FIFO, not a regular file",
       {}},
      {"link to a device",
       [&] { std::filesystem::create_symlink("/dev/null", doc); },
       "settings document " + doc + " is a character device, not a regular file",
       {}},
      {"directory",
       [&] {
         std::filesystem::create_directories(doc);
         testsupport::WriteFile(doc + "/inside", "x");
       },
       "settings document " + doc + " is a directory, not a regular file",
       {}},
      {"temporary files of interrupted saves, and look-alikes",
       [&] {
         // Of these, only the two temp-<number>.json regular files with mode 0600 in the settings
         // folder are removed. The others differ in name, bits, kind or folder, and they stay.
         WriteWithMode(doc, kSmallDoc, 0600);
         WriteWithMode(dir / "config/temp-4021187.json", "{\"backe", 0600);  // a save cut short
         WriteWithMode(dir / "config/temp-1.json", "", 0600);
         WriteWithMode(dir / "config/temp-12a.json", "user", 0600);          // not a number
         WriteWithMode(dir / "config/temp-12345678901.json", "user", 0600);  // longer than any we make
         WriteWithMode(dir / "config/temp-7.json.bak", "user", 0600);
         WriteWithMode(dir / "config/temp-8.json", "user", 0644);  // not our bits
         WriteWithMode(dir / "config/old-temp-9.json", "user", 0600);
         std::filesystem::create_directories(dir / "config/temp-10.json");
         std::filesystem::create_symlink("../other/keep.json", dir / "config/temp-11.json");
         WriteWithMode(dir / "other/keep.json", "user", 0600);
         WriteWithMode(dir / "other/temp-12.json", "user", 0600);  // no link leads here
       },
       "",
       {"config/temp-4021187.json", "config/temp-1.json"}},
      {"temporary file in the folder a linked document lives in",
       [&] {
         // This leftover sits beside the link's target rather than the link, and it is removed
         // too.
         WriteWithMode(dir / "other/real.json", kSmallDoc, 0600);
         WriteWithMode(dir / "other/temp-77.json", "{", 0600);
         std::filesystem::create_symlink(dir / "other/real.json", doc);
       },
       "",
       {"other/temp-77.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "config");
    std::filesystem::remove_all(dir / "other");
    std::filesystem::create_directories(dir / "config");
    std::filesystem::create_directories(dir / "other");
    c.prepare();
    // The expected tree is the prepared one less the entries the start should remove.
    auto want = Tree(dir.Path());
    for (const auto& r : c.removed) want.erase(r);

    testsupport::LogCapture logs;
    testing::internal::CaptureStdout();
    // A FIFO must never hold the start; should it, a writer releases it.
    auto started = std::async(std::launch::async, [&] { return shared::InitConfig(doc, "1.3.1", "abc", env); });
    // Ten seconds is only a ceiling. Opening each possible FIFO for writing, without blocking,
    // lets a start that blocked on reading it go on.
    if (started.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the start hangs";
      for (const char* fifo : {"config/config.json", "other/pipe"}) {
        const int fd = ::open((dir / fifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
    auto s = started.get();
    // No start writes here: a loaded document is not saved, and a failed start writes no default.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // nothing written

    if (c.error.empty()) {
      ASSERT_TRUE(s.Ok()) << s.Err().Text();
      EXPECT_EQ((*s)->Backend->GetSerial(), "mine");
    } else {
      ASSERT_FALSE(s.Ok());
      EXPECT_EQ(s.Err().Text(), c.error);
    }
    EXPECT_EQ(Tree(dir.Path()), want);
    std::size_t removedLines = 0;
    // One INFO line is expected per removed temporary file.
    for (const auto& l : logs.Lines()) {
      removedLines +=
          l.find("INFO Removed the temporary file of an interrupted settings save path=") != std::string::npos;
    }
    EXPECT_EQ(removedLines, c.removed.size());
  }
}

// A document that is a symbolic link is replaced where the link points: the
// temporary file is made beside the target, the link stays, and the target's
// folder keeps no temporary file.
TEST_F(SettingsStore, LinkedDocumentIsReplacedWhereItPoints) {
  const std::string doc = dir / "config/config.json";
  std::filesystem::create_directories(dir / "config");
  std::filesystem::create_directories(dir / "other/deeper");
  WriteWithMode(dir / "other/deeper/real.json", kSmallDoc, 0644);
  std::filesystem::create_symlink("../other/hop", doc);                    // a chain of two links,
  std::filesystem::create_symlink("deeper/real.json", dir / "other/hop");  // each relative to its folder

  auto loaded = shared::InitConfig(doc, "1.3.1", "abc", env);
  ASSERT_TRUE(loaded.Ok()) << loaded.Err().Text();
  auto s = *loaded;
  std::vector<std::string> beside;
  // Lists the target's folder just before the rename, while the temporary file still exists.
  s->SetBeforeRenameHook([&](const std::string&) {
    for (const auto& e : std::filesystem::directory_iterator(dir / "other/deeper")) {
      beside.push_back(e.path().filename().string());
    }
  });
  s->Backend->SetSerial("changed");
  testing::internal::CaptureStdout();
  ASSERT_FALSE(s->Save(doc));
  // The printed directory is the link's folder, although the temporary file was made beside the
  // target.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), dir / "config\n");

  ASSERT_EQ(beside.size(), 2u);  // the target and the temporary file
  EXPECT_EQ(Tree(dir.Path()),
            (std::map<std::string, std::string>{
                {"config", "directory"},
                {"config/config.json", "link to ../other/hop"},
                {"other", "directory"},
                {"other/deeper", "directory"},
                {"other/deeper/real.json", "file 0600 " + std::to_string(Json(s->GetFile()).size()) + " bytes"},
                {"other/hop", "link to deeper/real.json"},
            }));
  EXPECT_EQ(testsupport::ReadFile(dir / "other/deeper/real.json"), Json(s->GetFile()));
  auto again = shared::LoadFromFile(doc, "1.3.1", "abc", env);
  ASSERT_TRUE(again.Ok());
  EXPECT_EQ((*again)->Backend->GetSerial(), "changed");
}

// Every operation that writes the document for the next start keeps a link
// in the document's place: what it writes lands where the link points, as a
// save writes, and no temporary file stays behind. The reset to defaults
// writes the default document there rather than removing the link (which
// left the target with the old settings and a plain file in the link's place).
TEST_F(SettingsStore, OperationsForTheNextStartWriteThroughALinkedDocument) {
  const std::string doc = dir / "config/config.json";
  const std::string target = dir / "other/real.json";
  // An import writes only what the upload holds.
  const std::string imported = "{\n\t\"backend\": {\n\t\t\"serialNumber\": \"imported\"\n\t}\n}";
  const struct Case {
    const char* name;
    std::function<helpers::Error(shared::Settings&)> op;
    std::function<std::string()> want;  // the target's text afterwards
    std::string serial;                 // after the next start
  } cases[] = {
      {"reset to defaults", [](shared::Settings& s) { return s.DeleteFile(); },
       [] { return ExpectedDefaultDocument(); }, ""},
      {"restore", [](shared::Settings& s) { return s.LoadRestore(); }, nullptr, "backed up"},
      {"import",
       [](shared::Settings& s) { return s.ValidateImportBytes(R"({"backend": {"serialNumber": "imported"}})"); },
       [&] { return imported; }, "imported"},
      {"driver setup",
       [](shared::Settings& s) {
         dto::SettingsFile f = s.GetFile();
         f.Backend->SerialNumber = "new setup";
         return s.ReplaceFile(f);
       },
       nullptr, "new setup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "config");
    std::filesystem::remove_all(dir / "other");
    std::filesystem::create_directories(dir / "config");
    std::filesystem::create_directories(dir / "other");
    WriteWithMode(target, kSmallDoc, 0640);
    std::filesystem::create_symlink("../other/real.json", doc);

    testing::internal::CaptureStdout();
    auto loaded = shared::InitConfig(doc, "1.3.1", "abc", env);
    ASSERT_TRUE(loaded.Ok()) << loaded.Err().Text();
    auto s = *loaded;
    s->Backend->SetSerial("backed up");
    ASSERT_FALSE(s->CreateRestore());
    s->Backend->SetSerial("live change");
    s->ApplyToFile();
    ASSERT_FALSE(c.op(*s));
    clock->Advance(1min);  // the cancelled save stays cancelled
    testing::internal::GetCapturedStdout();

    const auto tree = Tree(dir.Path());
    EXPECT_EQ(tree.size(), 5u);  // the two folders, the link, its target, the backup
    EXPECT_EQ(tree.at("config/config.json"), "link to ../other/real.json");
    EXPECT_EQ(tree.count("config/config_bak.json"), 1u);
    // The target was 0640; each operation leaves it at 0600.
    EXPECT_EQ(tree.at("other/real.json").substr(0, 10), "file 0600 ");
    // Restore and driver setup write text not built here, so the next start checks them through
    // their serial numbers.
    if (c.want) {
      EXPECT_EQ(testsupport::ReadFile(target), c.want());
    }

    testing::internal::CaptureStdout();
    auto again = shared::InitConfig(doc, "1.3.1", "abc", env);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // it loads; nothing is written
    ASSERT_TRUE(again.Ok()) << again.Err().Text();
    EXPECT_EQ((*again)->Backend->GetSerial(), c.serial);
  }
}

// A reset whose linked document has lost its target fails as the removal
// of a missing document does: nothing is written, the saves go on.
TEST_F(SettingsStore, ResetThroughALinkThatLeadsNowhereFails) {
  const std::string doc = dir / "config/config.json";
  std::filesystem::create_directories(dir / "config");
  std::filesystem::create_directories(dir / "other");
  WriteWithMode(dir / "other/real.json", kSmallDoc, 0600);
  std::filesystem::create_symlink("../other/real.json", doc);
  auto loaded = shared::InitConfig(doc, "1.3.1", "abc", env);
  ASSERT_TRUE(loaded.Ok()) << loaded.Err().Text();
  // The target is removed after the start, so the link now leads nowhere.
  std::filesystem::remove(dir / "other/real.json");
  const auto before = Tree(dir.Path());

  helpers::Error e = (*loaded)->DeleteFile();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "remove " + doc + ": No such file or directory");
  // Nothing in the folder changes, and the dangling link stays.
  EXPECT_EQ(Tree(dir.Path()), before);
  (*loaded)->ApplyToFile();
  // The failed reset does not block saving: a new request arms a save.
  EXPECT_EQ(clock->Pending(), 1u);
}
