// The multipart/form-data reader of uploads. The first input byte gives the
// boundary's length (1 to 70), the second the size of the pieces the body is
// fed in, the next bytes the boundary, the rest the body.
// Oracles:
//  - the body fed whole and fed piece by piece gives the same file (or none),
//    with the same file name and content;
//  - a file name is a name only (no "/" or "\"), and the content lies in a
//    temporary file inside the uploads folder;
//  - the file written again as a form of our own reads back to the same
//    content;
//  - the boundary of a content type is 1 to 70 bytes when one is found.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "FuzzSupport.hpp"
#include "web/Multipart.hpp"

using fuzzsupport::Require;

namespace {

const std::string& UploadsDir() {
  static const std::string dir = [] {
    char path[] = "/tmp/quillon-fuzz-uploads-XXXXXX";
    if (::mkdtemp(path) == nullptr) fuzzsupport::Fail("no folder for the uploads");
    return std::string(path);
  }();
  return dir;
}

std::string Content(const web::UploadedFile& f) {
  auto all = f.ReadAll();
  Require(all.Ok(), "a received file cannot be read back");
  return *all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Quiet();
  if (size < 3) return 0;
  const std::size_t blen = 1 + data[0] % 70;
  const std::size_t piece = 1 + data[1] % 64;
  if (size < 2 + blen) return 0;
  const std::string_view boundary(reinterpret_cast<const char*>(data + 2), blen);
  const std::string_view body(reinterpret_cast<const char*>(data + 2 + blen), size - 2 - blen);

  const std::string_view all(reinterpret_cast<const char*>(data), size);
  if (auto b = web::MultipartBoundary(all)) Require(!b->empty() && b->size() <= 70, "boundary of a wrong length");

  const std::string contentType = "multipart/form-data; boundary=" + std::string(boundary);
  const auto named = web::MultipartBoundary(contentType);
  if (!named || *named != boundary) return 0;  // a boundary this content type cannot carry

  const std::string& dir = UploadsDir();
  auto whole = web::TakeFormFile(contentType, body, "file", dir);

  web::FormFileReader reader(contentType, "file", dir);
  for (std::size_t at = 0; at < body.size(); at += piece) reader.Feed(body.substr(at, piece));
  auto pieces = reader.Finish();

  Require((whole != nullptr) == (pieces != nullptr), "fed in pieces, the body gives another answer");
  if (!whole) return 0;
  Require(whole->Fd() >= 0 && pieces->Fd() >= 0, "a file that could not be kept");
  Require(whole->FileName() == pieces->FileName(), "fed in pieces, the body gives another file name");
  Require(whole->FileName().find_first_of("/\\") == std::string::npos, "a file name with a path");
  Require(whole->TempPath().rfind(dir + "/", 0) == 0, "the content outside the uploads folder");
  const std::string content = Content(*whole);
  Require(Content(*pieces) == content, "fed in pieces, the body gives another content");

  const std::string delim = "--" + std::string(boundary);
  const std::string form = delim + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n\r\n" +
                           content + "\r\n" + delim + "--\r\n";
  auto again = web::TakeFormFile(contentType, form, "file", dir);
  Require(again != nullptr, "a form written from a received file does not read");
  Require(Content(*again) == content, "a form written from a received file reads back otherwise");
  return 0;
}
