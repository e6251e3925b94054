#pragma once

#include <string>
#include <string_view>

#include "helpers/Error.hpp"

namespace shared {
class AppContext;
}

namespace web {

class Context;
class UploadedFile;

// Bytes of an image's head that the check looks at (before and after gunzip).
inline constexpr std::size_t kImageHeadSize = std::size_t{2} << 20;

// The image check: a build sign and a disk or file-system signature in the
// head, gunzipped first when it starts with the gzip signature.
bool isValidOpenWRT(std::string_view head);
// Gunzips `head` (an early end of the stream is fine) and checks at most
// kImageHeadSize bytes of the result; false for a stream that is not gzip.
bool isValidGzipContent(std::string_view head);
bool checkSignatures(std::string_view data);

// "/upload/upgrade": checks and stores the image, starts the installation in
// the background. `reset` is the request's "reset" query text.
helpers::Error handleUpgradeUpload(Context& c, shared::AppContext& app, UploadedFile& file, std::string_view reset);

}  // namespace web
