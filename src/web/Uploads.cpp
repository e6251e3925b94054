#include "web/Uploads.hpp"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <string>

#include "helpers/Paths.hpp"
#include "shared/AppContext.hpp"
#include "shared/Settings.hpp"
#include "web/JsonReply.hpp"
#include "web/Multipart.hpp"
#include "web/UpgradeUpload.hpp"

namespace web {

namespace {

bool EndsWithLower(std::string_view name, std::string_view ext) {
  if (name.size() < ext.size()) return false;
  std::string_view tail = name.substr(name.size() - ext.size());
  for (std::size_t i = 0; i < ext.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(tail[i])) != ext[i]) return false;
  }
  return true;
}

void Success(Context& c) { RespondMember(c, 200, "status", "success"); }

void PrintLine(const char* line) {
  std::puts(line);
  std::fflush(stdout);
}

}  // namespace

std::optional<long long> ParseDecimalId(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  long long v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return negative ? -v : v;
}

helpers::Error handleConfigUpload(Context& c, shared::AppContext& app, UploadedFile& file) {
  if (!EndsWithLower(file.FileName(), ".json")) {
    RespondError(c, 415, "Configuration files must be in JSON format (.json).");
    return {};
  }
  if (file.Fd() < 0) {
    RespondError(c, 500, "Failed to open uploaded file.");
    return {};
  }
  auto bytes = file.ReadAll();
  if (!bytes) {
    RespondError(c, 500, "Failed to read file content.");
    return {};
  }
  // Seals the live settings before the document is written, so a pending
  // save cannot put them back over the import; then the restart follows.
  if (helpers::Error e = app.Settings->ValidateImportBytes(*bytes)) {
    RespondError(c, 500, e.Text());
    return {};
  }
  Success(c);
  return {};
}

helpers::Error handleCalibrationUpload(Context& c, shared::AppContext& app, UploadedFile& file) {
  if (!EndsWithLower(file.FileName(), ".txt")) {
    RespondError(c, 415, "Configuration files must be in TXT format (.txt).");
    return {};
  }
  auto id = ParseDecimalId(c.QueryValue("id"));
  if (!c.Query("id") || !id) {
    RespondError(c, 400, "Wrong ID format.");
    return {};
  }
  if (*id != 1 && *id != 2) {
    RespondError(c, 400, "ID must be 1 or 2");
    return {};
  }
  shared::TemperatureSettings& temps = *app.Settings->Temperature;
  if (*id == 2 && !temps.IsSecondSensorEnabled()) {
    RespondError(c, 400, "sensor 2 is not enabled");
    return {};
  }
  if (file.Fd() < 0) {
    RespondError(c, 500, "Failed to open uploaded file.");
    return {};
  }
  auto bytes = file.ReadAll();
  if (!bytes) {
    RespondError(c, 500, "Failed to read file content.");
    return {};
  }
  shared::SensorData& sensor = *id == 1 ? temps.Sensor1Data : temps.Sensor2Data;
  if (helpers::Error e = sensor.Calibration.LoadTDV(*bytes, file.FileName())) {
    RespondError(c, 500, e.Text());
    return {};
  }
  app.Settings->ApplyToFile();
  PrintLine("Uploaded Calibration");
  Success(c);
  return {};
}

helpers::Error handleCameraMapUpload(Context& c, shared::AppContext& app, UploadedFile& file) {
  if (!EndsWithLower(file.FileName(), ".json")) {
    RespondError(c, 415, "Configuration files must be in JSON format (.json).");
    return {};
  }
  if (file.Fd() < 0) {
    RespondError(c, 400, "cant open file");
    return {};
  }
  auto bytes = file.ReadAll();
  if (!bytes) {
    RespondError(c, 400, "cant read file");
    return {};
  }
  if (helpers::Error e = app.Settings->Plotting->CameraPlot.LoadMap(*bytes)) {
    RespondError(c, 400, e.Text());
    return {};
  }
  app.Settings->ApplyToFile();
  Success(c);
  return {};
}

Handler HandleFileUploadAdapter(shared::AppContext& app) {
  return [&app](Context& c) -> helpers::Error {
    auto file = TakeFormFile(c.Header("Content-Type"), c.Body(), "file", app.Paths->UPLOAD);
    if (!file) {
      RespondError(c, 400, "Failed to retrieve file from body");
      return {};
    }
    const std::string type = c.Param("fileType");
    if (type == "config") return handleConfigUpload(c, app, *file);
    if (type == "calibration") return handleCalibrationUpload(c, app, *file);
    if (type == "cameraMap") return handleCameraMapUpload(c, app, *file);
    if (type == "upgrade") return handleUpgradeUpload(c, app, *file, c.QueryValue("reset"));
    RespondError(c, 400, "invalid request");
    return {};
  };
}

}  // namespace web
