#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

#include "helpers/Error.hpp"
#include "web/HttpServer.hpp"

namespace shared {
class AppContext;
}

namespace web {

class UploadedFile;

// The memory that uploads read whole and parsed (settings, calibration,
// camera map) may take together, however many arrive at once. Each takes its
// size times the cost of its format for as long as it is read and parsed:
// the text and what the decoder builds from it (measured: a JSON document's
// tree takes 17 to 23 times its text, a calibration table's columns about
// twice). An upload that finds too little left is refused with 503 and may
// try again; one that could never fit (a JSON file over about 2.6 MiB) with
// 413. The firmware image is never read whole.
inline constexpr std::size_t kUploadParseBudget = 64ull * 1024 * 1024;
inline constexpr std::size_t kJsonParseCost = 24;
inline constexpr std::size_t kTableParseCost = 4;

// A share of memory taken and given back; never waits.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t total) : total_(total) {}
  // False when less than `bytes` is left now.
  bool Take(std::size_t bytes);
  void Give(std::size_t bytes);
  std::size_t Total() const { return total_; }
  std::size_t InUse() const;

 private:
  const std::size_t total_;
  mutable std::mutex mu_;
  std::size_t used_ = 0;
};

// The budget of the parsed uploads (kUploadParseBudget).
MemoryBudget& UploadParseBudget();

// POST "/upload/:fileType": takes the form's "file" and hands it to the
// handler of the type (config, calibration, cameraMap, upgrade). The body is
// taken piece by piece as it arrives, and no thread waits for it between
// pieces.
Handler HandleFileUploadAdapter(shared::AppContext& app);

helpers::Error handleConfigUpload(Context& c, shared::AppContext& app, UploadedFile& file);
helpers::Error handleCalibrationUpload(Context& c, shared::AppContext& app, UploadedFile& file);
helpers::Error handleCameraMapUpload(Context& c, shared::AppContext& app, UploadedFile& file);

// A decimal integer as the file routes take it: an optional sign and digits
// only (so "01" is 1; a blank, an empty text or an overflow is no number).
std::optional<long long> ParseDecimalId(std::string_view text);

}  // namespace web
