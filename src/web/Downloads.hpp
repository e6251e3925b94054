#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "dto/Temperature.hpp"
#include "helpers/Error.hpp"
#include "web/HttpServer.hpp"

namespace shared {
class AppContext;
}

namespace web {

// GET "/download/:fileType": every file a user can save.
Handler HandleFileDownloadAdapter(shared::AppContext& app);

helpers::Error handleIvDownload(Context& c, shared::AppContext& app);
helpers::Error downloadIvJSON(Context& c, shared::AppContext& app);
helpers::Error downloadIvHDF5(Context& c, shared::AppContext& app);
helpers::Error downloadIvRaw(Context& c, shared::AppContext& app);
helpers::Error handleLogDownload(Context& c, shared::AppContext& app);
helpers::Error handleConfigDownload(Context& c, shared::AppContext& app);
helpers::Error handleCameraMap(Context& c, shared::AppContext& app);
helpers::Error handleRecordingDownload(Context& c, shared::AppContext& app);
helpers::Error handleCalibrationDownload(Context& c, shared::AppContext& app);
helpers::Error handleTemperatureDownload(Context& c, shared::AppContext& app);

// The texts of the tables (local time of the process).
std::string DownloadTimeStamp(std::time_t now);                                  // 2024-03-07_14-05-09
std::string SampleTimeText(double unixSeconds);                                  // 07-03-2024 14:05:09.123
std::string TemperatureTable(const dto::SensorData& h, int id, char separator);  // '\t' text, ',' CSV
// An attachment name as it may stand in a quoted header parameter: control
// characters dropped, '"' and '\' escaped.
std::string SafeAttachmentName(std::string_view name);

}  // namespace web
