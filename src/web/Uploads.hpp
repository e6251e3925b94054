#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "helpers/Error.hpp"
#include "web/HttpServer.hpp"
#include "web/Multipart.hpp"
#include "web/RequestLimits.hpp"
#include "web/UploadCost.hpp"
#include "web/UploadSpool.hpp"

namespace shared {
class AppContext;
}

namespace web {

class UploadBudget;

// The memory that uploads read whole and parsed (settings, calibration,
// camera map) may take together, however many arrive at once. Each is
// charged what its read and parse build at their peak (web/UploadCost.hpp),
// counted from its content as it arrives, and holds that share while it is
// read and parsed. One that does not fit now waits its turn, holding no
// thread, for at most kUploadWaitLimit (then 503); one that could never fit
// is refused with 413. The firmware image is never read whole.
inline constexpr std::size_t kUploadParseBudget = 64ull * 1024 * 1024;
inline constexpr std::chrono::seconds kUploadWaitLimit{60};

// The disk room that uploads hold in the uploads folder (the tmp folder's
// file system, where recordings are written too) while their bodies come in,
// while they wait for room to be parsed and while they are parsed: four
// uploads of the largest size together, a JSON document's blanks left out.
// An upload takes room for its first piece before any of its body is read,
// then room for each write of its file; one that finds none is refused then
// and there with 503 ("Too many uploads being received, try again later"),
// its file removed. Whatever the total, uploads leave kUploadSpoolKeepFree
// free on that file system: room for a recording to go on (a recording
// stops itself below 1 GiB).
inline constexpr std::uint64_t kUploadSpoolTotal = 4 * kUploadBodyLimit;
inline constexpr std::uint64_t kUploadSpoolKeepFree = 2048ull * 1024 * 1024;
inline constexpr std::uint64_t kUploadSpoolFirst = 64 * 1024;

// The disk room of the process's uploads (kUploadSpoolTotal, kUploadSpoolKeepFree).
UploadSpool& UploadDiskSpool();

// The budget of the parsed uploads (kUploadParseBudget, kUploadWaitLimit, on
// the process's clock).
UploadBudget& UploadParseBudget();

// POST "/upload/:fileType": takes the form's "file" and hands it to the
// handler of the type (config, calibration, cameraMap, upgrade). The body is
// taken piece by piece as it arrives, and no thread waits for it between
// pieces, nor for room in the budget.
Handler HandleFileUploadAdapter(shared::AppContext& app);
// The same with a budget of the caller's, and with disk room of the caller's.
Handler HandleFileUploadAdapter(shared::AppContext& app, UploadBudget& budget);
Handler HandleFileUploadAdapter(shared::AppContext& app, UploadBudget& budget, UploadSpool& spool);

// An uploaded file with what its content counted to as it arrived (the
// count of its type's format).
struct Upload {
  std::unique_ptr<UploadedFile> file;
  JsonCount json;
  TableCount table;
  UploadSpool::Share spool;  // the disk room the file holds
};

helpers::Error handleConfigUpload(Context& c, shared::AppContext& app, UploadBudget& budget, Upload upload);
helpers::Error handleCalibrationUpload(Context& c, shared::AppContext& app, UploadBudget& budget, Upload upload);
helpers::Error handleCameraMapUpload(Context& c, shared::AppContext& app, UploadBudget& budget, Upload upload);

// A decimal integer as the file routes take it: an optional sign and digits
// only (so "01" is 1; a blank, an empty text or an overflow is no number).
std::optional<long long> ParseDecimalId(std::string_view text);

}  // namespace web
