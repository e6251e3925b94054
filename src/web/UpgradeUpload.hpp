#pragma once

#include <string>
#include <string_view>

#include "helpers/Error.hpp"
#include "web/ImageCheck.hpp"

namespace shared {
class AppContext;
}

namespace web {

class Context;
class UploadedFile;

// "/upload/upgrade": checks and stores the image, starts the installation in
// the background. `reset` is the request's "reset" query text.
helpers::Error handleUpgradeUpload(Context& c, shared::AppContext& app, UploadedFile& file, std::string_view reset);

}  // namespace web
