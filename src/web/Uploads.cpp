#include "web/Uploads.hpp"

#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string>

#include "helpers/Paths.hpp"
#include "helpers/Say.hpp"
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

// The extension check every handler starts with (the name lower-cased).
bool ExtensionOk(Context& c, const UploadedFile& file, std::string_view ext, std::string_view refusal) {
  if (EndsWithLower(file.FileName(), ext)) return true;
  RespondError(c, 415, refusal);
  return false;
}

// What a handler answers when the upload cannot be opened or read.
// (with the parse cost of the format).
struct ReadFailures {
  unsigned status;
  std::string_view cannotOpen;
  std::string_view cannotRead;
  std::size_t cost;
};
constexpr ReadFailures kConfigReadFailures{500, "Failed to open uploaded file.", "Failed to read file content.",
                                           kJsonParseCost};
constexpr ReadFailures kTableReadFailures{500, "Failed to open uploaded file.", "Failed to read file content.",
                                          kTableParseCost};
constexpr ReadFailures kMapReadFailures{400, "cant open file", "cant read file", kJsonParseCost};
constexpr std::string_view kJsonOnly = "Configuration files must be in JSON format (.json).";

// The share of the parse budget an upload holds while it is read and parsed.
class ParseShare {
 public:
  ParseShare() = default;
  ParseShare(const ParseShare&) = delete;
  ParseShare& operator=(const ParseShare&) = delete;
  ~ParseShare() {
    if (bytes_ > 0) UploadParseBudget().Give(bytes_);
  }
  // False once the refusal has been answered.
  bool Take(Context& c, const UploadedFile& file, std::size_t cost) {
    struct stat st {};
    const std::size_t size = ::fstat(file.Fd(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    const std::size_t want = (size + 1) * cost;
    if (want > UploadParseBudget().Total()) {
      RespondError(c, 413, "File too large to process");
      return false;
    }
    if (!UploadParseBudget().Take(want)) {
      RespondError(c, 503, "Too many uploads in progress, try again later");
      return false;
    }
    bytes_ = want;
    return true;
  }

 private:
  std::size_t bytes_ = 0;
};

// The whole upload, or nullopt once the failure has been answered. `share`
// holds its part of the parse budget until the caller is done.
std::optional<std::string> ReadUpload(Context& c, const UploadedFile& file, const ReadFailures& failures,
                                      ParseShare& share) {
  if (file.Fd() < 0) {
    RespondError(c, failures.status, failures.cannotOpen);
    return std::nullopt;
  }
  if (!share.Take(c, file, failures.cost)) return std::nullopt;
  auto bytes = file.ReadAll();
  if (!bytes) {
    RespondError(c, failures.status, failures.cannotRead);
    return std::nullopt;
  }
  return std::move(*bytes);
}

// The form's file handed to the handler of its type.
helpers::Error DispatchUpload(Context& c, shared::AppContext& app, UploadedFile& file) {
  const std::string type = c.Param("fileType");
  if (type == "config") return handleConfigUpload(c, app, file);
  if (type == "calibration") return handleCalibrationUpload(c, app, file);
  if (type == "cameraMap") return handleCameraMapUpload(c, app, file);
  if (type == "upgrade") return handleUpgradeUpload(c, app, file, c.QueryValue("reset"));
  RespondError(c, 400, "invalid request");
  return {};
}

}  // namespace

bool MemoryBudget::Take(std::size_t bytes) {
  std::lock_guard lk(mu_);
  if (bytes > total_ - used_) return false;
  used_ += bytes;
  return true;
}

void MemoryBudget::Give(std::size_t bytes) {
  std::lock_guard lk(mu_);
  used_ -= std::min(used_, bytes);
}

std::size_t MemoryBudget::InUse() const {
  std::lock_guard lk(mu_);
  return used_;
}

MemoryBudget& UploadParseBudget() {
  static MemoryBudget budget(kUploadParseBudget);
  return budget;
}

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
  if (!ExtensionOk(c, file, ".json", kJsonOnly)) return {};
  ParseShare share;
  auto bytes = ReadUpload(c, file, kConfigReadFailures, share);
  if (!bytes) return {};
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
  if (!ExtensionOk(c, file, ".txt", "Configuration files must be in TXT format (.txt).")) return {};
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
  ParseShare share;
  auto bytes = ReadUpload(c, file, kTableReadFailures, share);
  if (!bytes) return {};
  shared::SensorData& sensor = *id == 1 ? temps.Sensor1Data : temps.Sensor2Data;
  if (helpers::Error e = sensor.Calibration.LoadTDV(*bytes, file.FileName())) {
    RespondError(c, 500, e.Text());
    return {};
  }
  app.Settings->ApplyToFile();
  helpers::Say("Uploaded Calibration");
  Success(c);
  return {};
}

helpers::Error handleCameraMapUpload(Context& c, shared::AppContext& app, UploadedFile& file) {
  if (!ExtensionOk(c, file, ".json", kJsonOnly)) return {};
  ParseShare share;
  auto bytes = ReadUpload(c, file, kMapReadFailures, share);
  if (!bytes) return {};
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
    // The body goes to the form reader piece by piece as it arrives; it is
    // read to its end even when it is no form, so the connection stays usable.
    auto form = std::make_shared<FormFileReader>(c.Header("Content-Type"), "file", app.Paths->UPLOAD);
    c.ReadBody([&app, form](Context& c, helpers::Result<std::string_view> piece) {
      if (!piece) return;  // the body could not be read: the server answers that itself
      if (!piece->empty()) {
        form->Feed(*piece);
        return;
      }
      auto file = form->Finish();
      if (!file) {
        RespondError(c, 400, "Failed to retrieve file from body");
        return;
      }
      if (helpers::Error e = DispatchUpload(c, app, *file)) c.RespondText(500, e.Text());
    });
    return {};
  };
}

}  // namespace web
