#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/Error.hpp"

namespace web {

// One part of a multipart/form-data body; the views point into the body.
struct FormPart {
  std::string Name;                     // the "name" of its Content-Disposition
  std::optional<std::string> FileName;  // "filename", reduced to its last path segment
  std::string_view Content;
};

// The boundary of a multipart/form-data content type (quoted or not);
// nullopt when the type is another one or names no boundary.
std::optional<std::string> MultipartBoundary(std::string_view contentType);

// Splits a multipart body into its parts. Fails when the body does not
// follow the format (no opening or closing boundary, a part without header end).
helpers::Result<std::vector<FormPart>> ParseMultipart(std::string_view body, std::string_view boundary);

// A file received in a form. Its content lies in a temporary file of its own
// in the uploads folder, created with mkstemp and removed when this goes
// (unless it was stored under another name). The client's file name is only
// a text: it never becomes a path.
class UploadedFile {
 public:
  // fd < 0: the content could not be kept (tempPath then "").
  UploadedFile(std::string fileName, std::string tempPath, int fd);
  ~UploadedFile();
  UploadedFile(const UploadedFile&) = delete;
  UploadedFile& operator=(const UploadedFile&) = delete;

  const std::string& FileName() const { return fileName_; }
  const std::string& TempPath() const { return tempPath_; }
  int Fd() const { return fd_; }

  // The whole content, read from the start.
  helpers::Result<std::string> ReadAll() const;
  // Syncs the content and renames the temporary file over `target` (which
  // must lie in the same folder); afterwards it is no longer removed.
  helpers::Error StoreAs(const std::string& target);

 private:
  std::string fileName_;
  std::string tempPath_;
  int fd_;
  bool stored_ = false;
};

// Takes the file of the form field `field` from a request: the body is
// parsed as multipart/form-data and that part's content written to a
// temporary file in `dir`. nullptr when the request is no multipart form or
// has no file in that field. When the temporary file cannot be made or
// written, the file comes back with no descriptor (Fd() < 0): it "cannot be
// opened" for the handlers, which answer that in their own words.
std::unique_ptr<UploadedFile> TakeFormFile(std::string_view contentType, std::string_view body, std::string_view field,
                                           const std::string& dir);

}  // namespace web
