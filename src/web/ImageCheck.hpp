#pragma once

// The check of a firmware image's head: the signs of an image this
// controller can install. Apart from the upload handler so that it can be
// exercised on its own.

#include <cstddef>
#include <string_view>

namespace web {

// Bytes of an image's head that the check looks at (before and after gunzip).
inline constexpr std::size_t kImageHeadSize = std::size_t{2} << 20;

// The image check: a build sign and a disk or file-system signature in the
// head, gunzipped first when it starts with the gzip signature.
bool isValidOpenWRT(std::string_view head);
// Gunzips `head` (an early end of the stream is fine) and checks at most
// kImageHeadSize bytes of the result; false for a stream that is not gzip.
bool isValidGzipContent(std::string_view head);
bool checkSignatures(std::string_view data);

}  // namespace web
