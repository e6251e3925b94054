/*
 * Serves the files a user can save through GET "/download/:fileType". HandleFileDownloadAdapter
 * dispatches on the path's fileType to one handler per kind: IV data, log, config, camera map,
 * recording, calibration table and temperature history. Each handler either streams a file from
 * the configured paths or builds its body from the live settings. It names the attachment through
 * SafeAttachmentName and reports bad requests and encoding failures as HTTP responses, returning
 * an empty Error. The text helpers format time stamps, sample times and six-decimal numbers for
 * the tables.
 */
#include "web/Downloads.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "helpers/Json.hpp"
#include "helpers/Log.hpp"
#include "helpers/LogLimiter.hpp"
#include "helpers/Paths.hpp"
#include "helpers/Say.hpp"
#include "shared/AppContext.hpp"
#include "shared/Settings.hpp"
#include "web/JsonReply.hpp"
#include "web/Uploads.hpp"

namespace web {

namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain";

// The name is escaped first, so a quote in it cannot end the header's quoted filename early.
void Attach(Context& c, std::string_view name) {
  c.SetHeader("Content-Disposition", "attachment; filename=\"" + SafeAttachmentName(name) + "\"");
}

// "%f" prints six decimals, so 1.5 gives "1.500000". A value whose text needs 64 bytes or more,
// such as 1e300 with its 301 integer digits, is printed a second time into a buffer sized from the
// first call's count.
std::string Fixed6(double v) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%f", v);
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%f", v);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

void WriteNumbers(helpers::json::Writer& w, std::string_view key, const std::vector<double>& v) {
  w.Key(key);
  // An empty list is written as null rather than [].
  if (v.empty()) {
    w.Null();
    return;
  }
  helpers::json::WriteValue(w, v);
}

// Sends an encoded document, or the marshaling failure.
void SendDocument(Context& c, const helpers::Result<std::string>& doc) {
  // The document is sent only if encoding succeeded; otherwise the client gets a 500.
  if (!doc) {
    RespondError(c, 500, "Error marshaling JSON");
    return;
  }
  c.Respond(200, kJson, *doc);
}

}  // namespace

// Control characters are dropped and quotes and backslashes escaped, so a"b followed by a newline
// becomes a\"b.
std::string SafeAttachmentName(std::string_view name) {
  std::string out;
  for (char ch : name) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7F) continue;
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

std::string DownloadTimeStamp(std::time_t now) {
  std::tm tm{};
  // Uses local time; the format has no colons, so the stamp can stand in a file name.
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
  return buf;
}

std::string SampleTimeText(double unixSeconds) {
  double whole = 0;
  const double frac = std::modf(unixSeconds, &whole);
  // Whole seconds and nanoseconds, the fraction truncated; a negative
  // fraction borrows from the seconds.
  long long sec = static_cast<long long>(whole);
  long long ns = static_cast<long long>(frac * 1e9);
  // For -1.25, modf gives whole -1 and fraction -0.25, so ns = -250000000. The borrow makes it
  // 750000000 with sec -2, printed as .750.
  if (ns < 0) {
    ns += 1000000000;
    --sec;
  }
  std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%02d-%02d-%04d %02d:%02d:%02d.%03lld", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_sec, ns / 1000000);
  return buf;
}

// Writes a heading block and then one row per sample, in the column order Time, T, V.
std::string TemperatureTable(const dto::SensorData& h, int id, char separator) {
  std::string out = "===========\nTemperature (Diode " + std::to_string(id) +
                    ")\n===========\n\nAbbreviation: T = Temperature (K), Time = Timestamp, V = Temperature Diode "
                    "Voltage (V)\n\n";
  out += separator == ',' ? "Time,T,V\n" : "Time\tT\tV\n";
  // The shortest of the three lists sets the row count, so entries in the longer lists are left
  // out.
  const std::size_t n = std::min({h.Time.size(), h.Voltage.size(), h.Temperature.size()});
  for (std::size_t i = 0; i < n; ++i) {
    out += SampleTimeText(h.Time[i]);
    out += separator;
    out += Fixed6(h.Temperature[i]);
    out += separator;
    out += Fixed6(h.Voltage[i]);
    out += '\n';
  }
  return out;
}

helpers::Error downloadIvJSON(Context& c, shared::AppContext& app) {
  // One stamp serves both the file name and the "time" member, so the two always agree.
  const std::string stamp = DownloadTimeStamp(std::time(nullptr));
  const dto::IvDownloadSettings prefs = app.Settings->Frontend->IvDownloadSettings.GetConfig();
  // The file is called "ivData" unless the settings name it, and the time stamp is added unless
  // the settings turn it off.
  const std::string base = prefs.Filename.value_or("ivData");
  Attach(c, prefs.TimestampInFilename.value_or(true) ? base + "_" + stamp + ".json" : base + ".json");
  helpers::json::Writer w(true);
  w.BeginObject();
  w.Member("comments", prefs.ExtraDetails.value_or(""));
  w.Key("data");
  helpers::json::WriteValue(w, app.Settings->IVData.GetRequest());
  w.Member("time", stamp);
  w.EndObject();
  SendDocument(c, w.Finish());
  return {};
}

helpers::Error downloadIvHDF5(Context& c, shared::AppContext& app) {
  const std::string stamp = DownloadTimeStamp(std::time(nullptr));
  // The file is written under the IV data directory with a stamped name, while the client is
  // offered the name "RecordingData".
  const std::string path = app.Paths->IVDATA + "/iv_" + stamp + ".h5";
  // The failure is logged through the shared limiter under a fixed key, and the client gets a 500;
  // the returned Error stays empty.
  if (helpers::Error err = app.Settings->IVData.GenerateHDF5File(path)) {
    helpers::LogLimiter::Shared().LogKeyed("failed to generate IV HDF5 file", helpers::LogLevel::Error,
                                           "failed to generate IV HDF5 file: " + err.Text());
    RespondError(c, 500, "failed to generate HDF5 file");
    return {};
  }
  const dto::IvDownloadSettings prefs = app.Settings->Frontend->IvDownloadSettings.GetConfig();
  c.SendFile(path, prefs.TimestampInFilename.value_or(true) ? "RecordingData_" + stamp + ".h5" : "RecordingData.h5");
  return {};
}

helpers::Error downloadIvRaw(Context& c, shared::AppContext& app) {
  // The bytes go out as application/octet-stream with no attachment name.
  const std::vector<std::uint8_t> raw = app.Settings->IVData.ToBinary();
  c.Respond(200, "application/octet-stream", std::string(raw.begin(), raw.end()));
  return {};
}

helpers::Error handleIvDownload(Context& c, shared::AppContext& app) {
  const std::string type = c.QueryValue("filetype");
  if (type == "json") return downloadIvJSON(c, app);
  if (type == "hdf5") return downloadIvHDF5(c, app);
  if (type == "raw") return downloadIvRaw(c, app);
  // Any other filetype, including an empty one, gets a 400 that echoes the value received.
  RespondError(c, 400, "Missing Type: " + type);
  return {};
}

helpers::Error handleLogDownload(Context& c, shared::AppContext& app) {
  c.SendFile(app.Paths->LOG + "/server.log", "quillon.log");
  return {};
}

helpers::Error handleRecordingDownload(Context& c, shared::AppContext& app) {
  // Only "hdf5" picks the HDF5 file; every other value, or none, sends the JSON recording.
  if (c.QueryValue("filetype") == "hdf5") {
    c.SendFile(app.Paths->RECORDINGS + "/recording.h5", "RecordingData.h5");
    return {};
  }
  const std::string path = app.Paths->RECORDINGS + "/recording.json";
  helpers::Say(path);
  c.SendFile(path, "RecordingData.json");
  return {};
}

helpers::Error handleConfigDownload(Context& c, shared::AppContext& app) {
  Attach(c, "QuillonConfig.json");
  SendDocument(c, helpers::json::Encode(app.Settings->GetFile(), true));
  return {};
}

helpers::Error handleCalibrationDownload(Context& c, shared::AppContext& app) {
  // The id is parsed only when the query has one; a missing or unparsable id ends with a 400.
  const auto id = c.Query("id") ? ParseDecimalId(*c.Query("id")) : std::nullopt;
  if (!id) {
    RespondError(c, 400, "Wrong ID format.");
    return {};
  }
  Attach(c, "TemperatureCalibration_" + std::to_string(*id) + ".txt");
  // Only sensors 1 and 2 exist.
  if (*id != 1 && *id != 2) {
    RespondError(c, 400, "Wrong ID format.");
    return {};
  }
  shared::TemperatureSettings& temps = *app.Settings->Temperature;
  // X holds the voltages and Y the kelvins. Each row is written kelvin first, so X=[0.5] and
  // Y=[300] give "300.000000\t0.500000".
  const dto::Calibration table = (*id == 1 ? temps.Sensor1Data : temps.Sensor2Data).Calibration.GetFile();
  // A hand-edited document may pair lists of different lengths: the shorter decides.
  const std::vector<double> none;
  const std::vector<double>& volts = table.X ? *table.X : none;
  const std::vector<double>& kelvins = table.Y ? *table.Y : none;
  const std::size_t n = std::min(volts.size(), kelvins.size());
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    text += Fixed6(kelvins[i]);
    text += '\t';
    text += Fixed6(volts[i]);
    text += '\n';
  }
  c.Respond(200, kText, std::move(text));
  return {};
}

helpers::Error handleCameraMap(Context& c, shared::AppContext& app) {
  const dto::CameraPlotSettings cfg = app.Settings->Plotting->CameraPlot.GetConfig();
  // The request fails with a 400 when the map is absent, its pointer is null, or it holds no
  // entries.
  if (!cfg.Map || !*cfg.Map || (*cfg.Map)->empty()) {
    RespondError(c, 400, "No camera map found");
    return {};
  }
  Attach(c, "cameraMap.json");
  SendDocument(c, helpers::json::Encode(**cfg.Map, true));
  return {};
}

helpers::Error handleTemperatureDownload(Context& c, shared::AppContext& app) {
  const std::string idText = c.QueryValue("id");
  const auto id = c.Query("id") ? ParseDecimalId(idText) : std::nullopt;
  // The raw id text is echoed in the error even when the parameter was missing.
  if (!id || (*id != 1 && *id != 2)) {
    RespondError(c, 400, "Invalid ID: " + idText);
    return {};
  }
  shared::TemperatureSettings& temps = *app.Settings->Temperature;
  const dto::SensorData h = (*id == 1 ? temps.Sensor1Data : temps.Sensor2Data).GetRequest();
  const std::string type = c.QueryValue("filetype");
  const std::string stem = "Temperature_" + std::to_string(*id);
  // The JSON form writes the three lists side by side and turns empty ones into null.
  if (type == "json") {
    Attach(c, stem + ".json");
    helpers::json::Writer w(true);
    w.BeginObject();
    WriteNumbers(w, "time", h.Time);
    WriteNumbers(w, "voltage", h.Voltage);
    WriteNumbers(w, "temperature", h.Temperature);
    w.EndObject();
    SendDocument(c, w.Finish());
    return {};
  }
  if (type == "txt" || type == "csv") {
    // The extension follows the requested type, and "csv" alone switches the separator to a comma.
    Attach(c, stem + "." + type);
    c.Respond(200, kText, TemperatureTable(h, static_cast<int>(*id), type == "csv" ? ',' : '\t'));
    return {};
  }
  RespondError(c, 400, "Missing Type: " + type);
  return {};
}

Handler HandleFileDownloadAdapter(shared::AppContext& app) {
  // The app is captured by reference, so it must outlive the returned handler.
  return [&app](Context& c) -> helpers::Error {
    const std::string type = c.Param("fileType");
    if (type == "iv") return handleIvDownload(c, app);
    if (type == "log") return handleLogDownload(c, app);
    if (type == "config") return handleConfigDownload(c, app);
    if (type == "cameraMap") return handleCameraMap(c, app);
    if (type == "recording") return handleRecordingDownload(c, app);
    if (type == "calibration") return handleCalibrationDownload(c, app);
    if (type == "temperature") return handleTemperatureDownload(c, app);
    // An unknown fileType gets a JSON 400 naming the type, or "{}" if encoding fails.
    helpers::json::Writer w;
    w.BeginObject();
    w.Member("error", "Invalid Request");
    w.Member("type", type);
    w.EndObject();
    auto body = w.Finish();
    c.Respond(400, kJson, body ? *body : std::string("{}"));
    return {};
  };
}

}  // namespace web
