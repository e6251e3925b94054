// Downloads and uploads over a real HTTP server on loopback: every type with
// its replies, the bodies compared byte for byte.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "helpers/Paths.hpp"
#include "helpers/Restart.hpp"
#include "helpers/Timezone.hpp"
#include "shared/AppContext.hpp"
#include "shared/Settings.hpp"
#include "support/Eventually.hpp"
#include "support/FakeCommandRunner.hpp"
#include "support/HttpTestClient.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"
#include "web/Downloads.hpp"
#include "web/HttpServer.hpp"
#include "web/RequestLimits.hpp"
#include "web/UploadBudget.hpp"
#include "web/Uploads.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeCommandRunner;

// Stands in for the upgrade manager: records the starts.
class FakeUpgrader final : public shared::Upgrader {
 public:
  EndSignal AddClient(LineQueue) override { return std::make_shared<helpers::Chan<bool>>(1); }
  void Broadcast(std::string) override {}
  void BroadcastClose() override {}
  void RemoveClient(const LineQueue&) override {}
  helpers::Error StartUpgrade(std::string imagePath, bool keepNoSettings) override {
    std::lock_guard lock(mu);
    starts.push_back(imagePath + (keepNoSettings ? " -n" : ""));
    cv.notify_all();
    return {};
  }
  bool Running() const override { return running; }
  // A claim is held for good (the installation never ends here) unless
  // `running` is set, which refuses every claim.
  ClaimPtr TryBegin() override {
    std::lock_guard lock(mu);
    if (running || claimed) return nullptr;
    claimed = !releaseClaims;
    return std::make_shared<Claim>();
  }
  helpers::Error StartClaimed(ClaimPtr, std::string imagePath, bool keepNoSettings) override {
    return StartUpgrade(std::move(imagePath), keepNoSettings);
  }
  bool WaitStarts(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return starts.size() >= n; });
  }

  std::atomic<bool> running{false};
  bool releaseClaims = true;  // under mu
  bool claimed = false;       // under mu
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> starts;
};

constexpr std::uint64_t kTestUploadLimit = 4 * 1024 * 1024;

struct Reply {
  unsigned status = 0;
  std::string type;
  std::string disposition;
  std::string body;
};

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(helpers::SetTimezone("UTC"));
    bootRunner.OnAny(FakeCommandRunner::Fails(helpers::Error("no network tools here")));
    shared::SettingsEnv env;
    env.Runner = &bootRunner;
    env.Clock = clock;
    auto s = shared::InitConfig(dir / "config.json", "1.3.1", "abc", env);
    ASSERT_TRUE(s.Ok()) << s.Err().Text();
    ctx.Settings = *s;
    auto [paths, err] = helpers::GetPaths(dir / "cfg", dir / "log", dir / "tmp");
    ASSERT_FALSE(err);
    ctx.Paths = std::make_shared<helpers::Paths>(paths);
    ctx.Upgrader = upgrader;
    helpers::SetRestartHooks(
        [this](int) {
          std::lock_guard lock(mu);
          ++restarts;
          return 0;
        },
        [](std::chrono::seconds) {});
    // The program's limits (uploads streamed to their handler piece by
    // piece), with a smaller upload limit.
    // "/tight/" takes uploads into a disk room of its own, a small one.
    server.SetLimitsHook([](const boost::beast::http::request_header<>& h) {
      const std::string_view target(h.target().data(), h.target().size());
      web::Limits l = target.rfind("/tight/", 0) == 0 ? web::RequestLimitsForTarget("/upload/cameraMap")
                                                      : web::RequestLimits(h);
      if (l.streamBody) l.bodyLimit = kTestUploadLimit;
      return l;
    });
    server.Get("/download/:fileType", web::HandleFileDownloadAdapter(ctx));
    server.Post("/upload/:fileType", web::HandleFileUploadAdapter(ctx, budget));
    server.Post("/tight/:fileType", web::HandleFileUploadAdapter(ctx, budget, tightSpool));
    ASSERT_FALSE(server.StartOnFreePort("127.0.0.1"));
  }
  void TearDown() override {
    (void)server.Shutdown();  // the test is over either way
    helpers::SetRestartHooks({}, {});
  }

  Reply Get(const std::string& target) {
    auto r = testsupport::Fetch(server.Port(), "GET", target);
    EXPECT_TRUE(r.has_value()) << target;
    if (!r) return {};
    return {r->status, r->Header("Content-Type"), r->Header("Content-Disposition"), r->body};
  }
  static std::string Form(const std::string& fileName, const std::string& content, const std::string& field = "file") {
    return "--b0undary\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + fileName +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--b0undary--\r\n";
  }
  // The whole request of an upload, for a connection of the test's own.
  static std::string UploadRequest(const std::string& target, const std::string& fileName, const std::string& content) {
    const std::string body = Form(fileName, content);
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b0undary\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  Reply Upload(const std::string& target, const std::string& fileName, const std::string& content,
               const std::string& field = "file") {
    const std::string body = Form(fileName, content, field);
    auto r = testsupport::Fetch(server.Port(), "POST", target, body,
                                "Content-Type: multipart/form-data; boundary=b0undary\r\n");
    EXPECT_TRUE(r.has_value()) << target;
    if (!r) return {};
    return {r->status, r->Header("Content-Type"), r->Header("Content-Disposition"), r->body};
  }
  // Files left in the uploads folder.
  std::vector<std::string> Uploads() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(ctx.Paths->UPLOAD)) out.push_back(e.path().filename());
    return out;
  }

  testsupport::TempDir dir;
  FakeCommandRunner bootRunner;
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  std::shared_ptr<FakeUpgrader> upgrader = std::make_shared<FakeUpgrader>();
  shared::AppContext ctx;
  web::UploadBudget budget{web::kUploadParseBudget, web::kUploadWaitLimit, clock};
  web::UploadSpool tightSpool{400 * 1024, 0};
  web::Server server;
  std::mutex mu;
  int restarts = 0;
};

// ---------------------------------------------------------------- downloads

TEST_F(Files, DownloadErrorReplies) {
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"/download/foo", 400, R"({"error":"Invalid Request","type":"foo"})"},
      {"/download/x%22%3C", 400, R"({"error":"Invalid Request","type":"x\"\u003c"})"},
      {"/download/iv", 400, R"({"error":"Missing Type: "})"},
      {"/download/iv?filetype=JSON", 400, R"({"error":"Missing Type: JSON"})"},
      {"/download/calibration", 400, R"({"error":"Wrong ID format."})"},
      {"/download/calibration?id=3", 400, R"({"error":"Wrong ID format."})"},
      {"/download/calibration?id=%201", 400, R"({"error":"Wrong ID format."})"},
      {"/download/temperature?id=0&filetype=csv", 400, R"({"error":"Invalid ID: 0"})"},
      {"/download/temperature?id=a%22b&filetype=csv", 400, R"({"error":"Invalid ID: a\"b"})"},
      {"/download/temperature?id=1", 400, R"({"error":"Missing Type: "})"},
      {"/download/temperature?id=2&filetype=xls", 400, R"({"error":"Missing Type: xls"})"},
      {"/download/cameraMap", 400, R"({"error":"No camera map found"})"},
  };
  for (const Case& c : cases) {
    Reply r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.type, "application/json") << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // The calibration's attachment header is set before the id range check.
  EXPECT_EQ(Get("/download/calibration?id=3").disposition, "attachment; filename=\"TemperatureCalibration_3.txt\"");
}

TEST_F(Files, FilesFromDiskAndWhenMissing) {
  struct Case {
    std::string target;
    std::string file;  // relative to the set of paths; "" none written
    std::string name;
  };
  const std::string rec = ctx.Paths->RECORDINGS;
  const Case cases[] = {
      {"/download/recording?filetype=hdf5", rec + "/recording.h5", "RecordingData.h5"},
      {"/download/recording", rec + "/recording.json", "RecordingData.json"},
      {"/download/recording?filetype=HDF5", rec + "/recording.json", "RecordingData.json"},
      {"/download/log", ctx.Paths->LOG + "/server.log", "quillon.log"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(c.file);
    Reply missing = Get(c.target);
    EXPECT_EQ(missing.status, 404u) << c.target;
    EXPECT_EQ(missing.body, "file not found") << c.target;
    testsupport::WriteFile(c.file, "content of " + c.file);
    Reply r = Get(c.target);
    EXPECT_EQ(r.status, 200u) << c.target;
    EXPECT_EQ(r.disposition, "attachment; filename=\"" + c.name + "\"") << c.target;
    EXPECT_EQ(r.body, "content of " + c.file) << c.target;
  }
}

TEST_F(Files, CalibrationTableRoundTrip) {
  Reply r = Get("/download/calibration?id=01");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.type, "text/plain");
  EXPECT_EQ(r.disposition, "attachment; filename=\"TemperatureCalibration_1.txt\"");
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 384);
  EXPECT_EQ(r.body.substr(0, r.body.find('\n') + 1), "350.000000\t0.439760\n");
  const dto::Calibration before = ctx.Settings->Temperature->Sensor1Data.Calibration.GetFile();
  Reply up = Upload("/upload/calibration?id=1", "Table.TXT", r.body);
  EXPECT_EQ(up.status, 200u);
  EXPECT_EQ(up.body, R"({"status":"success"})");
  const dto::Calibration after = ctx.Settings->Temperature->Sensor1Data.Calibration.GetFile();
  ASSERT_EQ(after.X->size(), 384u);
  EXPECT_EQ(after.FileName, "Table.TXT");
  for (std::size_t i = 0; i < 384; ++i) EXPECT_NEAR((*after.X)[i], (*before.X)[i], 1e-6);
  EXPECT_EQ(clock->Pending(), 1u);  // the debounced save
  // A small table downloads exactly.
  ASSERT_EQ(Upload("/upload/calibration?id=1", "t.txt", "4.2 1.5\n300\t0.5\n").status, 200u);
  EXPECT_EQ(Get("/download/calibration?id=1").body, "300.000000\t0.500000\n4.200000\t1.500000\n");
}

TEST_F(Files, TemperatureHistoryFormats) {
  auto& h = ctx.Settings->Temperature->Sensor2Data;
  h.AddRaw(0.5, 1.25, 300);
  h.AddRaw(1.9999, 0.5, 4.5);
  h.AddRaw(1.001, 0.75, 77);
  const std::string head =
      "===========\nTemperature (Diode 2)\n===========\n\nAbbreviation: T = Temperature (K), Time = Timestamp, V = "
      "Temperature Diode Voltage (V)\n\n";
  Reply txt = Get("/download/temperature?id=2&filetype=txt");
  EXPECT_EQ(txt.status, 200u);
  EXPECT_EQ(txt.type, "text/plain");
  EXPECT_EQ(txt.disposition, "attachment; filename=\"Temperature_2.txt\"");
  EXPECT_EQ(txt.body, head +
                          "Time\tT\tV\n01-01-1970 00:00:00.500\t300.000000\t1.250000\n"
                          "01-01-1970 00:00:01.999\t4.500000\t0.500000\n"
                          "01-01-1970 00:00:01.000\t77.000000\t0.750000\n");
  Reply csv = Get("/download/temperature?id=2&filetype=csv");
  EXPECT_EQ(csv.disposition, "attachment; filename=\"Temperature_2.csv\"");
  EXPECT_EQ(csv.body, head +
                          "Time,T,V\n01-01-1970 00:00:00.500,300.000000,1.250000\n"
                          "01-01-1970 00:00:01.999,4.500000,0.500000\n"
                          "01-01-1970 00:00:01.000,77.000000,0.750000\n");
  Reply json = Get("/download/temperature?id=2&filetype=json");
  EXPECT_EQ(json.type, "application/json");
  EXPECT_EQ(json.disposition, "attachment; filename=\"Temperature_2.json\"");
  EXPECT_EQ(
      json.body,
      "{\n\t\"time\": [\n\t\t0.5,\n\t\t1.9999,\n\t\t1.001\n\t],\n\t\"voltage\": [\n\t\t1.25,\n\t\t0.5,\n\t\t0.75\n\t],"
      "\n\t\"temperature\": [\n\t\t300,\n\t\t4.5,\n\t\t77\n\t]\n}");
  // Sensor 1 has no history.
  EXPECT_EQ(Get("/download/temperature?id=1&filetype=csv").body,
            "===========\nTemperature (Diode 1)\n===========\n\nAbbreviation: T = Temperature (K), Time = Timestamp, "
            "V = Temperature Diode Voltage (V)\n\nTime,T,V\n");
  EXPECT_EQ(Get("/download/temperature?id=1&filetype=json").body,
            "{\n\t\"time\": null,\n\t\"voltage\": null,\n\t\"temperature\": null\n}");
}

TEST_F(Files, ConfigDocumentAndCameraMap) {
  Reply cfg = Get("/download/config");
  EXPECT_EQ(cfg.status, 200u);
  EXPECT_EQ(cfg.type, "application/json");
  EXPECT_EQ(cfg.disposition, "attachment; filename=\"QuillonConfig.json\"");
  EXPECT_EQ(cfg.body, *helpers::json::Encode(ctx.Settings->GetFile(), true));

  Reply up = Upload("/upload/cameraMap", "map.JSON", R"({"1":5,"2":6,"10":7})");
  EXPECT_EQ(up.status, 200u);
  EXPECT_EQ(up.body, R"({"status":"success"})");
  EXPECT_EQ(clock->Pending(), 1u);
  Reply map = Get("/download/cameraMap");
  EXPECT_EQ(map.status, 200u);
  EXPECT_EQ(map.disposition, "attachment; filename=\"cameraMap.json\"");
  EXPECT_EQ(map.body, "{\n\t\"1\": 5,\n\t\"10\": 7,\n\t\"2\": 6\n}");
}

TEST_F(Files, IvJsonMembersAndAttachmentName) {
  dto::IvDownloadSettings prefs = ctx.Settings->Frontend->IvDownloadSettings.GetConfig();
  prefs.Filename = "run\r\n\"7\"\\x";
  prefs.TimestampInFilename = false;
  prefs.ExtraDetails = "cold <4K>";
  ctx.Settings->Frontend->IvDownloadSettings.ParseConfig(prefs);
  Reply r = Get("/download/iv?filetype=json");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.type, "application/json");
  EXPECT_EQ(r.disposition, "attachment; filename=\"run\\\"7\\\"\\\\x.json\"");
  const std::string start = "{\n\t\"comments\": \"cold \\u003c4K\\u003e\",\n\t\"data\": {\n\t\t\"1\": {";
  EXPECT_EQ(r.body.substr(0, start.size()), start);
  // Channel keys in text order, then the time stamp last.
  const auto k10 = r.body.find("\n\t\t\"10\": {"), k2 = r.body.find("\n\t\t\"2\": {");
  EXPECT_LT(k10, k2);
  EXPECT_NE(k2, std::string::npos);
  const auto time = r.body.rfind("\n\t\"time\": \"");
  ASSERT_NE(time, std::string::npos);
  EXPECT_EQ(r.body.size() - time, std::string("\n\t\"time\": \"2024-03-07_14-05-09\"\n}").size());
}

// The raw export is the IV results' binary block as it stands; the HDF5
// export is written into the IV folder first and sent from there.
TEST_F(Files, IvRawAndHdf5Exports) {
  helpers::IVData point;
  point.ID = 0;  // a channel's first sweep is exported like any other
  point.Rank = 1;
  point.Counts = 42;
  point.MonitorV = 0.25f;
  point.BiasI = 1e-6f;
  point.IntSize = 10;
  point.BiasIStop = 1e-5f;
  point.BiasIStep = 5e-7f;
  ctx.Settings->IVData.AddChannel(1, 0.0f, 1.0f, 0.05f, 1e5f, 10).Add(point);

  Reply raw = Get("/download/iv?filetype=raw");
  EXPECT_EQ(raw.status, 200u);
  EXPECT_EQ(raw.type, "application/octet-stream");
  EXPECT_EQ(raw.disposition, "");
  const std::vector<std::uint8_t> expected = ctx.Settings->IVData.ToBinary();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(raw.body, std::string(expected.begin(), expected.end()));

  dto::IvDownloadSettings prefs = ctx.Settings->Frontend->IvDownloadSettings.GetConfig();
  prefs.TimestampInFilename = false;
  ctx.Settings->Frontend->IvDownloadSettings.ParseConfig(prefs);
  Reply h5 = Get("/download/iv?filetype=hdf5");
  EXPECT_EQ(h5.status, 200u);
  EXPECT_EQ(h5.disposition, "attachment; filename=\"RecordingData.h5\"");
  EXPECT_EQ(h5.body.substr(0, 8), std::string("\x89HDF\r\n\x1a\n", 8));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(ctx.Paths->IVDATA)) left.push_back(e.path().filename());
  ASSERT_EQ(left.size(), 1u);  // the export stays, no temporary file beside it
  EXPECT_EQ(left[0].substr(0, 3), "iv_");
  EXPECT_EQ(std::filesystem::file_size(ctx.Paths->IVDATA + "/" + left[0]), h5.body.size());
}

// ---------------------------------------------------------------- uploads

TEST_F(Files, UploadErrorReplies) {
  ctx.Settings->Temperature->EnableSecondSensor(false);
  struct Case {
    std::string target;
    std::string name;
    std::string content;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"/upload/unknown", "a.json", "{}", 400, R"({"error":"invalid request"})"},
      {"/upload/config", "a.txt", "{}", 415, R"({"error":"Configuration files must be in JSON format (.json)."})"},
      {"/upload/config", "a.json", "not json", 500, ""},
      {"/upload/calibration?id=1", "table.csv", "1 2", 415,
       R"({"error":"Configuration files must be in TXT format (.txt)."})"},
      {"/upload/calibration", "t.txt", "1 2", 400, R"({"error":"Wrong ID format."})"},
      {"/upload/calibration?id=%201", "t.txt", "1 2", 400, R"({"error":"Wrong ID format."})"},
      {"/upload/calibration?id=0", "t.txt", "1 2", 400, R"({"error":"ID must be 1 or 2"})"},
      {"/upload/calibration?id=2", "t.txt", "1 2", 400, R"({"error":"sensor 2 is not enabled"})"},
      {"/upload/calibration?id=1", "t.txt", "1 2 3", 500, R"({"error":"wrong document shape"})"},
      {"/upload/calibration?id=1", "t.txt", "nan 0.5", 500, R"({"error":"invalid number \"nan\""})"},
      {"/upload/calibration?id=1", "t.txt", "inf 0.5", 500, R"({"error":"invalid number \"inf\""})"},
      {"/upload/calibration?id=1", "t.txt", "0x1p3 0.5", 500, R"({"error":"invalid number \"0x1p3\""})"},
      {"/upload/calibration?id=1", "t.txt", "1e999 0.5", 500, R"({"error":"number out of range \"1e999\""})"},
      {"/upload/cameraMap", "m.txt", "{}", 415, R"({"error":"Configuration files must be in JSON format (.json)."})"},
      {"/upload/cameraMap", "m.json", "[1]", 400, ""},
  };
  const dto::Calibration before = ctx.Settings->Temperature->Sensor1Data.Calibration.GetFile();
  for (const Case& c : cases) {
    Reply r = Upload(c.target, c.name, c.content);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.content;
    EXPECT_EQ(r.type, "application/json") << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target << " " << c.content;
    } else {
      EXPECT_EQ(r.body.rfind("{\"error\":\"", 0), 0u) << r.body;
    }
  }
  EXPECT_EQ(ctx.Settings->Temperature->Sensor1Data.Calibration.GetFile().X, before.X);
  EXPECT_EQ(clock->Pending(), 0u);
  EXPECT_EQ(restarts, 0);
  // Every temporary upload is gone again.
  EXPECT_TRUE(Uploads().empty());

  // No file in the field "file", or no form at all.
  Reply other = Upload("/upload/calibration?id=1", "t.txt", "1 2", "upload");
  EXPECT_EQ(other.status, 400u);
  EXPECT_EQ(other.body, R"({"error":"Failed to retrieve file from body"})");
  auto plain = testsupport::Fetch(server.Port(), "POST", "/upload/config", "{}", "Content-Type: application/json\r\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400u);
  EXPECT_EQ(plain->body, R"({"error":"Failed to retrieve file from body"})");
  // A browser's form with no file chosen: the part comes with an empty name.
  for (const std::string target : {"/upload/upgrade", "/upload/config"}) {
    Reply none = Upload(target, "", "");
    EXPECT_EQ(none.status, 400u) << target;
    EXPECT_EQ(none.body, R"({"error":"Failed to retrieve file from body"})") << target;
  }
}

// Uploads read whole share one memory budget, each charged what its parse
// builds: one that does not fit now waits its turn and is served when room
// comes back, or refused once its wait has lasted its limit or the server
// stops; one that could never fit is refused outright.
TEST_F(Files, ParsedUploadsWaitTheirTurnForTheMemoryBudget) {
  ASSERT_EQ(budget.InUse(), 0u);
  const auto mapNow = [&] {
    const auto map = ctx.Settings->Plotting->CameraPlot.GetConfig().Map;
    return map && *map ? *helpers::json::Encode(**map) : std::string("none");
  };

  // Blanks cost nothing: nearly 4 MiB of them fit in the little room left.
  auto held = budget.TryTake(budget.Total() - (1u << 20));
  ASSERT_TRUE(held);
  Reply padded =
      Upload("/upload/cameraMap", "m.json", "{\"1\": 2," + std::string(kTestUploadLimit - 400, ' ') + "\"3\": 4}");
  EXPECT_EQ(padded.status, 200u);
  EXPECT_EQ(padded.body, R"({"status":"success"})");
  EXPECT_EQ(mapNow(), R"({"1":2,"3":4})");

  // No room at all: the upload waits, and is served once room comes back.
  // (An upload gives its share back just after its answer has gone out.)
  held.reset();
  ASSERT_TRUE(testsupport::Eventually([&] { return budget.InUse() == 0; }));
  held = budget.TryTake(budget.Total());
  ASSERT_TRUE(held);
  testsupport::HttpConn waiting(server.Port());
  ASSERT_TRUE(waiting.Send(UploadRequest("/upload/cameraMap", "m.json", R"({"5":6})")));
  ASSERT_TRUE(testsupport::Eventually([&] { return budget.Waiting() == 1; }));
  held.reset();  // serves it on this thread
  auto served = waiting.Read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200u);
  EXPECT_EQ(served->body, R"({"status":"success"})");
  EXPECT_EQ(mapNow(), R"({"5":6})");
  EXPECT_EQ(budget.InUse(), 0u);

  // A wait that lasts its limit is refused as a busy server's.
  held = budget.TryTake(budget.Total());
  testsupport::HttpConn tooLong(server.Port());
  ASSERT_TRUE(tooLong.Send(UploadRequest("/upload/config", "s.json", "{}")));
  ASSERT_TRUE(testsupport::Eventually([&] { return budget.Waiting() == 1; }));
  clock->Advance(web::kUploadWaitLimit);
  auto refused = tooLong.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503u);
  EXPECT_EQ(refused->body, R"({"error":"Too many uploads in progress, try again later"})");
  EXPECT_EQ(budget.Waiting(), 0u);
  held.reset();
  EXPECT_EQ(restarts, 0);

  // More than the whole budget, however much is free.
  std::string dense = "[";
  while (dense.size() < kTestUploadLimit - 1000) dense += "0,";
  Reply tooLarge = Upload("/upload/cameraMap", "m.json", dense + "0]");
  EXPECT_EQ(tooLarge.status, 413u);
  EXPECT_EQ(tooLarge.body, R"({"error":"File too large to process"})");
  EXPECT_EQ(budget.InUse(), 0u);
  EXPECT_EQ(mapNow(), R"({"5":6})");
  EXPECT_TRUE(Uploads().empty());
}

TEST_F(Files, AnUploadWaitingAtShutdownIsAnsweredAndLeaves) {
  auto held = budget.TryTake(budget.Total());
  ASSERT_TRUE(held);
  testsupport::HttpConn waiting(server.Port());
  ASSERT_TRUE(waiting.Send(UploadRequest("/upload/calibration?id=1", "t.txt", "300 1.5\n")));
  ASSERT_TRUE(testsupport::Eventually([&] { return budget.Waiting() == 1; }));
  EXPECT_FALSE(server.Shutdown());
  auto r = waiting.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503u);
  EXPECT_EQ(r->body, R"({"error":"Too many uploads in progress, try again later"})");
  EXPECT_EQ(budget.Waiting(), 0u);
  held.reset();
  EXPECT_EQ(budget.InUse(), 0u);
}

// A client that resets its connection while its upload waits for room: the
// upload leaves the queue at once, its file is removed, and it is never
// applied, even once room comes back.
TEST_F(Files, AWaitingUploadWhoseClientResetsLeavesAtOnce) {
  const auto mapNow = [&] {
    const auto map = ctx.Settings->Plotting->CameraPlot.GetConfig().Map;
    return map && *map ? *helpers::json::Encode(**map) : std::string("none");
  };
  const std::string before = mapNow();
  auto held = budget.TryTake(budget.Total());
  ASSERT_TRUE(held);
  {
    testsupport::HttpConn waiting(server.Port());
    ASSERT_TRUE(waiting.Send(UploadRequest("/upload/cameraMap", "m.json", R"({"5":6})")));
    ASSERT_TRUE(testsupport::Eventually([&] { return budget.Waiting() == 1; }));
    EXPECT_EQ(Uploads().size(), 1u);
    linger reset{1, 0};
    ASSERT_EQ(::setsockopt(waiting.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return budget.Waiting() == 0 && Uploads().empty(); }));
  held.reset();
  EXPECT_EQ(budget.InUse(), 0u);
  EXPECT_EQ(mapNow(), before);

  // One that only ends its sending side has finished its request: it still
  // gets its answer once room comes back.
  held = budget.TryTake(budget.Total());
  testsupport::HttpConn halfClosed(server.Port());
  ASSERT_TRUE(halfClosed.Send(UploadRequest("/upload/cameraMap", "m.json", R"({"7":8})")));
  ASSERT_TRUE(testsupport::Eventually([&] { return budget.Waiting() == 1; }));
  ::shutdown(halfClosed.Fd(), SHUT_WR);
  held.reset();
  auto r = halfClosed.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"status":"success"})");
}

// The disk room of uploads: one that finds none is refused at once with
// 503, before its body is in, while the one that holds it goes on; room comes
// back when an upload's file goes. A JSON file's blanks take none.
TEST_F(Files, UploadsBeyondTheirDiskRoomAreRefusedAtOnce) {
  std::string map = "{\"1\":1";  // a camera map of 300 KiB with no blank
  for (int tile = 2; map.size() < 300 * 1024; ++tile) map += ",\"" + std::to_string(tile) + "\":1";
  map += "}";
  const std::string body = Form("m.json", map);
  const std::string head = "POST /tight/cameraMap HTTP/1.1\r\nHost: x\r\n"
                           "Content-Type: multipart/form-data; boundary=b0undary\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  // The first holds about 300 KiB of the 400 KiB while it comes in.
  testsupport::HttpConn first(server.Port());
  ASSERT_TRUE(first.Send(head + body.substr(0, body.size() - 10)));
  // (The file's room: what it holds, once past the first piece's; the form
  // holds back what may begin its closing boundary.)
  ASSERT_TRUE(testsupport::Eventually([&] { return tightSpool.InUse() + 64 >= map.size(); }));
  // The second finds too little: refused once its file outgrows what is left.
  testsupport::HttpConn second(server.Port());
  ASSERT_TRUE(second.Send(head));
  second.Send(body.substr(0, body.size() - 10));  // may fail: the server stops reading
  auto refused = second.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503u);
  EXPECT_EQ(refused->body, R"({"error":"Too many uploads being received, try again later"})");
  // Its room (at least its first piece's) comes back with its file.
  ASSERT_TRUE(testsupport::Eventually([&] { return tightSpool.InUse() <= map.size(); }));
  EXPECT_EQ(Uploads().size(), 1u);

  ASSERT_TRUE(first.Send(body.substr(body.size() - 10)));
  auto accepted = first.Read();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->body, R"({"status":"success"})");
  ASSERT_TRUE(testsupport::Eventually([&] { return tightSpool.InUse() == 0; }));
  EXPECT_TRUE(Uploads().empty());

  // Four MiB of blanks around a map cost no disk.
  const std::string padded = "{\"1\": 2," + std::string(kTestUploadLimit - 400, ' ') + "\"3\": 4}";
  auto r = testsupport::Fetch(server.Port(), "POST", "/tight/cameraMap", Form("m.json", padded),
                              "Content-Type: multipart/form-data; boundary=b0undary\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"status":"success"})");
  EXPECT_TRUE(testsupport::Eventually([&] { return tightSpool.InUse() == 0; }));
}

TEST_F(Files, SettingsImportSealsAndRestarts) {
  const std::string doc = *helpers::json::Encode(ctx.Settings->GetFile(), true);
  ctx.Settings->ApplyToFile();  // a save pending at the time of the upload
  ASSERT_EQ(clock->Pending(), 1u);
  std::string imported = doc;
  const auto pos = imported.find("\"aspectRatio\": 1");
  ASSERT_NE(pos, std::string::npos);
  imported.replace(pos, 16, "\"aspectRatio\": 2.5");
  Reply r = Upload("/upload/config", "Settings.Json", imported);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"status":"success"})");
  EXPECT_EQ(clock->Pending(), 0u);  // the pending save was cancelled
  clock->Advance(10s);
  EXPECT_EQ(testsupport::ReadFile(dir / "config.json"), imported);
  // The running settings stay as they were until the restart.
  EXPECT_EQ(*helpers::json::Encode(ctx.Settings->GetFile(), true), doc);
  std::lock_guard lock(mu);
  EXPECT_EQ(restarts, 1);
}

TEST_F(Files, UpgradeUpload) {
  std::string image(1000, 'x');
  image.replace(0, 7, "OpenWrt");
  image.replace(600, 4, "hsqs");
  struct Case {
    std::string target;
    std::string content;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"/upload/upgrade", "", 400, R"({"error":"Invalid firmware: Not a recognized OpenWrt image"})"},
      {"/upload/upgrade", "OpenWrt only", 400, R"({"error":"Invalid firmware: Not a recognized OpenWrt image"})"},
      {"/upload/upgrade?reset=TRUE", image, 200, R"({"message":"Firmware validated, starting upgrade..."})"},
      {"/upload/upgrade?reset=1", image + "2", 200, R"({"message":"Firmware validated, starting upgrade..."})"},
  };
  for (const Case& c : cases) {
    Reply r = Upload(c.target, "fw.bin", c.content);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  ASSERT_TRUE(upgrader->WaitStarts(2));
  const std::string stored = ctx.Paths->UPLOAD + "/upgrade.img.gz";
  {
    std::lock_guard lock(upgrader->mu);
    EXPECT_EQ(upgrader->starts.size(), 2u);
    std::sort(upgrader->starts.begin(), upgrader->starts.end());
    EXPECT_EQ(upgrader->starts, (std::vector<std::string>{stored, stored + " -n"}));
  }
  EXPECT_EQ(testsupport::ReadFile(stored), image + "2");
  // While an installation runs nothing is stored.
  upgrader->running = true;
  Reply busy = Upload("/upload/upgrade", "fw.bin", image + "3");
  EXPECT_EQ(busy.status, 409u);
  EXPECT_EQ(busy.body, R"({"error":"upgrade already running"})");
  EXPECT_EQ(testsupport::ReadFile(stored), image + "2");
  EXPECT_EQ(Uploads(), std::vector<std::string>{"upgrade.img.gz"});
}

TEST_F(Files, SimultaneousUpgradeUploadsOnlyOnePasses) {
  {
    std::lock_guard lock(upgrader->mu);
    upgrader->releaseClaims = false;
  }
  std::string image(1000, 'x');
  image.replace(0, 7, "OpenWrt");
  image.replace(600, 4, "hsqs");
  // Both requests are on the wire before either is answered.
  auto request = [&](const std::string& content) {
    const std::string body =
        "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fw.bin\"\r\n\r\n" + content +
        "\r\n--b0undary--\r\n";
    return "POST /upload/upgrade HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b0undary\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  testsupport::HttpConn a(server.Port());
  testsupport::HttpConn b(server.Port());
  ASSERT_TRUE(a.Send(request(image + "A")));
  ASSERT_TRUE(b.Send(request(image + "B")));
  auto ra = a.Read();
  auto rb = b.Read();
  ASSERT_TRUE(ra && rb);
  std::vector<unsigned> statuses{ra->status, rb->status};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<unsigned>{200, 409}));
  ASSERT_TRUE(upgrader->WaitStarts(1));
  // The stored image is the accepted one, and nothing else was left behind.
  const std::string accepted = ra->status == 200 ? image + "A" : image + "B";
  EXPECT_EQ(testsupport::ReadFile(ctx.Paths->UPLOAD + "/upgrade.img.gz"), accepted);
  EXPECT_EQ(Uploads(), std::vector<std::string>{"upgrade.img.gz"});
  std::lock_guard lock(upgrader->mu);
  EXPECT_EQ(upgrader->starts.size(), 1u);
}

// An upload many pieces long arrives whole; one beyond the limit, sent in
// chunks with no announced length, is refused while it streams and leaves
// nothing behind.
TEST_F(Files, LargeUploadStreamsAndOneBeyondTheLimitIsRefused) {
  std::string image(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 131 % 251);
  image.replace(0, 7, "OpenWrt");
  image.replace(600, 4, "hsqs");
  // A boundary-like run right where a 64 KiB piece ends.
  image.replace(65536 - 5, 12, "\r\n--b0undar");
  Reply ok = Upload("/upload/upgrade", "fw.bin", image);
  EXPECT_EQ(ok.status, 200u) << ok.body;
  ASSERT_TRUE(upgrader->WaitStarts(1));
  EXPECT_EQ(testsupport::ReadFile(ctx.Paths->UPLOAD + "/upgrade.img.gz"), image);

  // A client that waits for "100 Continue" before it sends the body (curl
  // does so for large files).
  {
    const std::string body = "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n" +
                             image + "\r\n--b0undary--\r\n";
    testsupport::HttpConn c(server.Port());
    ASSERT_TRUE(
        c.Send("POST /upload/nosuchtype HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
               "Content-Type: multipart/form-data; boundary=b0undary\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n"));
    ASSERT_TRUE(c.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n"));
    ASSERT_TRUE(c.Send(body));
    ASSERT_TRUE(c.ReadUntil(R"({"error":"invalid request"})")) << c.Received();
    EXPECT_NE(c.Received().find("\r\n\r\nHTTP/1.1 400 Bad Request\r\n"), std::string::npos) << c.Received();
  }

  testsupport::HttpConn c(server.Port());
  ASSERT_TRUE(
      c.Send("POST /upload/calibration?id=1 HTTP/1.1\r\nHost: x\r\n"
             "Content-Type: multipart/form-data; boundary=b0undary\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string head = "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"t.txt\"\r\n\r\n";
  auto chunk = [](const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  };
  ASSERT_TRUE(c.Send(chunk(head)));
  const std::string block(256 * 1024, 'x');
  for (std::uint64_t sent = 0; sent <= kTestUploadLimit; sent += block.size()) {
    if (!c.Send(chunk(block))) break;  // the server may stop reading once it has refused
  }
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413u);
  EXPECT_EQ(r->body, "request body too large");
  EXPECT_EQ(Uploads(), std::vector<std::string>{"upgrade.img.gz"});
}

}  // namespace
