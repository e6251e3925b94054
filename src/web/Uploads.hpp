#pragma once

#include <optional>
#include <string_view>

#include "helpers/Error.hpp"
#include "web/HttpServer.hpp"

namespace shared {
class AppContext;
}

namespace web {

class UploadedFile;

// POST "/upload/:fileType": takes the form's "file" and hands it to the
// handler of the type (config, calibration, cameraMap, upgrade).
Handler HandleFileUploadAdapter(shared::AppContext& app);

helpers::Error handleConfigUpload(Context& c, shared::AppContext& app, UploadedFile& file);
helpers::Error handleCalibrationUpload(Context& c, shared::AppContext& app, UploadedFile& file);
helpers::Error handleCameraMapUpload(Context& c, shared::AppContext& app, UploadedFile& file);

// A decimal integer as the file routes take it: an optional sign and digits
// only (so "01" is 1; a blank, an empty text or an overflow is no number).
std::optional<long long> ParseDecimalId(std::string_view text);

}  // namespace web
