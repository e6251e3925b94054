#include "web/Uploads.hpp"

#include <cctype>
#include <charconv>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "helpers/MemoryTrim.hpp"
#include "helpers/Paths.hpp"
#include "helpers/Say.hpp"
#include "shared/AppContext.hpp"
#include "shared/Settings.hpp"
#include "web/JsonReply.hpp"
#include "web/UpgradeUpload.hpp"
#include "web/RequestLimits.hpp"
#include "web/UploadBudget.hpp"
#include "web/UploadSpool.hpp"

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
struct ReadFailures {
  unsigned status;
  std::string_view cannotOpen;
  std::string_view cannotRead;
};
constexpr ReadFailures kConfigReadFailures{500, "Failed to open uploaded file.", "Failed to read file content."};
constexpr ReadFailures kMapReadFailures{400, "cant open file", "cant read file"};
constexpr std::string_view kJsonOnly = "Configuration files must be in JSON format (.json).";

// Hands the content read whole to its model and answers.
using UseBytes = std::function<void(Context&, std::string bytes)>;

// An upload that has its share of the budget or waits for it. Only the
// queue (its callbacks) holds it while it waits.
class ParseJob : public std::enable_shared_from_this<ParseJob> {
 public:
  ParseJob(std::shared_ptr<Responder> promise, Upload upload, bool compact, const ReadFailures& failures, UseBytes use)
      : promise_(std::move(promise)),
        upload_(std::move(upload)),
        compact_(compact),
        failures_(failures),
        use_(std::move(use)) {}

  // Reads and parses with the share held, and answers; then gives the share
  // back, so that those who fit next are served on this thread (a worker's:
  // only a parse that ends gives room back) after this answer has gone out.
  // A client that has gone gets nothing read: its answer runs nothing.
  void Serve(UploadBudget::Share share) {
    promise_->Answer([self = shared_from_this()](Context& c) {
      self->readAndUse(c);
      // The temporary file is gone before the answer is.
      self->dropFile();
    });
    dropFile();  // unread when the client has gone
    // What the parse built was freed in this thread's arena.
    helpers::LargeWorkDone(share.Bytes());
    share.Release();
  }

  // The wait lasted its limit, or the server stops.
  void Refuse() {
    promise_->Answer([self = shared_from_this()](Context& c) {
      self->dropFile();
      RespondError(c, 503, "Too many uploads in progress, try again later");
    });
    dropFile();
  }

  // Waits in `budget`'s queue: leaves it when the server shuts down
  // (answered so), or at once when its client goes (its file removed, never
  // applied, nobody answered).
  void Wait(std::shared_ptr<UploadBudget::Wait> wait, std::stop_token shutdown, std::stop_token clientGone) {
    wait_ = std::move(wait);
    onShutdown_.emplace(std::move(shutdown), [weak = weak_from_this()] {
      if (auto self = weak.lock(); self && self->wait_->Cancel()) self->Refuse();
    });
    onClientGone_.emplace(std::move(clientGone), [weak = weak_from_this()] {
      if (auto self = weak.lock(); self && self->wait_->Cancel()) self->dropFile();
    });
  }

 private:
  void readAndUse(Context& c) {
    const Upload& u = upload_;
    auto bytes = compact_ ? ReadCompactJson(u.file->Fd(), u.json.compactBytes) : u.file->ReadAll();
    if (!bytes) {
      RespondError(c, failures_.status, failures_.cannotRead);
      return;
    }
    use_(c, std::move(*bytes));
  }

  std::shared_ptr<Responder> promise_;
  Upload upload_;
  const bool compact_;
  const ReadFailures failures_;
  UseBytes use_;
  // The spooled file and the disk room it holds go together (once).
  void dropFile() {
    upload_.file.reset();
    upload_.spool.Release();
  }

  std::shared_ptr<UploadBudget::Wait> wait_;
  std::optional<std::stop_callback<std::function<void()>>> onShutdown_;
  std::optional<std::stop_callback<std::function<void()>>> onClientGone_;
};

// Reads the upload whole once it has its share of the budget: at once when
// that fits, in turn otherwise (the answer given later). One that could never
// fit is refused.
void ReadWhenRoom(Context& c, UploadBudget& budget, Upload upload, std::uint64_t cost, bool compact,
                  const ReadFailures& failures, UseBytes use) {
  if (upload.file->Fd() < 0) {
    RespondError(c, failures.status, failures.cannotOpen);
    return;
  }
  if (cost > budget.Total()) {
    RespondError(c, 413, "File too large to process");
    return;
  }
  auto job = std::make_shared<ParseJob>(c.Defer(), std::move(upload), compact, failures, std::move(use));
  auto wait = budget.Ask(
      static_cast<std::size_t>(cost), [job](UploadBudget::Share share) { job->Serve(std::move(share)); },
      [job] { job->Refuse(); });
  if (wait) job->Wait(std::move(wait), c.ShutdownToken(), c.ClientGone());
}

// The form's file handed to the handler of its type.
helpers::Error DispatchUpload(Context& c, shared::AppContext& app, UploadBudget& budget, Upload upload) {
  const std::string type = c.Param("fileType");
  if (type == "config") return handleConfigUpload(c, app, budget, std::move(upload));
  if (type == "calibration") return handleCalibrationUpload(c, app, budget, std::move(upload));
  if (type == "cameraMap") return handleCameraMapUpload(c, app, budget, std::move(upload));
  if (type == "upgrade") return handleUpgradeUpload(c, app, *upload.file, c.QueryValue("reset"));
  RespondError(c, 400, "invalid request");
  return {};
}

constexpr std::string_view kNoDiskRoom = "Too many uploads being received, try again later";

// The disk room an upload's file holds, taken as it is written.
struct SpoolRoom {
  explicit SpoolRoom(UploadSpool::Share s) : share(std::move(s)) {}
  // Room for `bytes` more of the file; false when there is none.
  bool Take(std::uint64_t bytes) {
    written += bytes;
    return written <= share.Bytes() || share.Grow(written - share.Bytes());
  }
  UploadSpool::Share share;
  std::uint64_t written = 0;
};

// The count of the type's format, fed with the file's content as it arrives.
struct ContentCount {
  bool json = false;
  bool table = false;
  JsonTally jsonTally;
  TableCount tableCount;

  void Feed(std::string_view bytes) {
    if (json) jsonTally.Feed(bytes);
    if (table) tableCount.Feed(bytes);
  }
};

}  // namespace

UploadBudget& UploadParseBudget() {
  static UploadBudget budget(kUploadParseBudget, kUploadWaitLimit, helpers::SystemClock());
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

helpers::Error handleConfigUpload(Context& c, shared::AppContext& app, UploadBudget& budget, Upload upload) {
  if (!ExtensionOk(c, *upload.file, ".json", kJsonOnly)) return {};
  const std::uint64_t cost = JsonCharge(upload.json, JsonUse::SettingsImport);
  const bool compact = upload.json.wellFormed;
  ReadWhenRoom(c, budget, std::move(upload), cost, compact, kConfigReadFailures, [&app](Context& c, std::string bytes) {
    // Seals the live settings before the document is written, so
    // a pending save cannot put them back over the import; then
    // the restart follows.
    if (helpers::Error e = app.Settings->ValidateImportBytes(bytes)) {
      RespondError(c, 500, e.Text());
      return;
    }
    Success(c);
  });
  return {};
}

helpers::Error handleCalibrationUpload(Context& c, shared::AppContext& app, UploadBudget& budget, Upload upload) {
  if (!ExtensionOk(c, *upload.file, ".txt", "Configuration files must be in TXT format (.txt).")) return {};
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
  const std::uint64_t cost = TableCharge(upload.table);
  std::string fileName = upload.file->FileName();
  ReadWhenRoom(c, budget, std::move(upload), cost, false, kConfigReadFailures,
               [&app, &temps, second = *id == 2, fileName](Context& c, std::string bytes) {
                 shared::SensorData& sensor = second ? temps.Sensor2Data : temps.Sensor1Data;
                 if (helpers::Error e = sensor.Calibration.LoadTDV(bytes, fileName)) {
                   RespondError(c, 500, e.Text());
                   return;
                 }
                 app.Settings->ApplyToFile();
                 helpers::Say("Uploaded Calibration");
                 Success(c);
               });
  return {};
}

helpers::Error handleCameraMapUpload(Context& c, shared::AppContext& app, UploadBudget& budget, Upload upload) {
  if (!ExtensionOk(c, *upload.file, ".json", kJsonOnly)) return {};
  const std::uint64_t cost = JsonCharge(upload.json, JsonUse::CameraMap);
  const bool compact = upload.json.wellFormed;
  ReadWhenRoom(c, budget, std::move(upload), cost, compact, kMapReadFailures, [&app](Context& c, std::string bytes) {
    if (helpers::Error e = app.Settings->Plotting->CameraPlot.LoadMap(bytes)) {
      RespondError(c, 400, e.Text());
      return;
    }
    app.Settings->ApplyToFile();
    Success(c);
  });
  return {};
}

UploadSpool& UploadDiskSpool() {
  static UploadSpool spool(kUploadSpoolTotal, kUploadSpoolKeepFree);
  return spool;
}

Handler HandleFileUploadAdapter(shared::AppContext& app) { return HandleFileUploadAdapter(app, UploadParseBudget()); }

Handler HandleFileUploadAdapter(shared::AppContext& app, UploadBudget& budget) {
  return HandleFileUploadAdapter(app, budget, UploadDiskSpool());
}

Handler HandleFileUploadAdapter(shared::AppContext& app, UploadBudget& budget, UploadSpool& spool) {
  return [&app, &budget, &spool](Context& c) -> helpers::Error {
    // Disk room for its first piece, or it is refused before a byte of it
    // is read; then room for each write of its file, or it is refused then.
    auto room = spool.TryTake(kUploadSpoolFirst, app.Paths->UPLOAD);
    if (!room) {
      RespondError(c, 503, kNoDiskRoom);
      return {};
    }
    auto held = std::make_shared<SpoolRoom>(std::move(*room));
    // The body goes to the form reader piece by piece as it arrives; it is
    // read to its end even when it is no form, so the connection stays usable.
    auto form = std::make_shared<FormFileReader>(c.Header("Content-Type"), "file", app.Paths->UPLOAD);
    // The file's content is counted as it is written, by its type's format.
    auto count = std::make_shared<ContentCount>();
    const std::string type = c.Param("fileType");
    count->json = type == "config" || type == "cameraMap";
    count->table = type == "calibration";
    if (count->json || count->table) form->Watch([count](std::string_view bytes) { count->Feed(bytes); });
    // A JSON document's padding costs no disk (its parse charge leaves it
    // out too).
    if (count->json) form->DropJsonBlanks();
    form->Room([held](std::size_t bytes) { return held->Take(bytes); });
    c.ReadBody([&app, &budget, form, count, held](Context& c, helpers::Result<std::string_view> piece) {
      if (!piece) return;  // the body could not be read: the server answers that itself
      if (!form->Refused()) form->Feed(*piece);
      if (form->Refused()) {
        // Answered now, the rest of its body unread (the connection closes).
        c.Defer()->Answer([](Context& c) { RespondError(c, 503, kNoDiskRoom); });
        return;
      }
      if (!piece->empty()) return;
      auto file = form->Finish();
      if (!file) {
        RespondError(c, 400, "Failed to retrieve file from body");
        return;
      }
      Upload upload{std::move(file), count->json ? count->jsonTally.Finish() : JsonCount{}, count->tableCount,
                    std::move(held->share)};
      if (helpers::Error e = DispatchUpload(c, app, budget, std::move(upload))) c.RespondText(500, e.Text());
    });
    return {};
  };
}

}  // namespace web
