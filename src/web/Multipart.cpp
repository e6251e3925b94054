#include "web/Multipart.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "helpers/Log.hpp"

namespace web {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameters of a header value "type; a=b; c="d"" after its first item.
// Returns the value of `name` (quotes removed, backslash escapes resolved).
std::optional<std::string> HeaderParam(std::string_view value, std::string_view name) {
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key = Lower(Trim(value.substr(i, eq - i)));
    std::size_t j = eq + 1;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v += value[j++];
      }
      if (j < value.size()) ++j;  // closing quote
      std::size_t semi = value.find(';', j);
      i = semi;
    } else {
      std::size_t semi = value.find(';', j);
      v = std::string(Trim(value.substr(j, semi == std::string_view::npos ? std::string_view::npos : semi - j)));
      i = semi;
    }
    if (key == name) return v;
  }
  return std::nullopt;
}

std::string LastSegment(std::string_view name) {
  std::size_t cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

helpers::Error Sys(const std::string& what) { return helpers::Error(what, helpers::Error(std::strerror(errno))); }

helpers::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Sys("write upload");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::optional<std::string> MultipartBoundary(std::string_view contentType) {
  std::string_view type = contentType.substr(0, contentType.find(';'));
  if (Lower(Trim(type)) != "multipart/form-data") return std::nullopt;
  auto b = HeaderParam(contentType, "boundary");
  if (!b || b->empty() || b->size() > 70) return std::nullopt;
  return b;
}

helpers::Result<std::vector<FormPart>> ParseMultipart(std::string_view body, std::string_view boundary) {
  const std::string delim = "--" + std::string(boundary);
  // The first delimiter may start the body or follow a preamble line.
  std::size_t pos;
  if (body.substr(0, delim.size()) == delim) {
    pos = delim.size();
  } else {
    pos = body.find("\r\n" + delim);
    if (pos == std::string_view::npos) return helpers::Error("multipart: no opening boundary");
    pos += 2 + delim.size();
  }
  const std::string next = "\r\n" + delim;
  std::vector<FormPart> parts;
  while (true) {
    if (body.substr(pos, 2) == "--") return parts;  // closing delimiter
    // Transport padding, then the line end of the delimiter line.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return helpers::Error("multipart: malformed boundary line");
    pos += 2;
    const std::size_t headEnd = body.find("\r\n\r\n", pos - 2);
    if (headEnd == std::string_view::npos) return helpers::Error("multipart: part header not ended");
    FormPart part;
    std::string_view head = body.substr(pos, headEnd >= pos ? headEnd - pos : 0);
    while (!head.empty()) {
      std::size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (Lower(Trim(line.substr(0, colon))) != "content-disposition") continue;
      std::string_view value = line.substr(colon + 1);
      part.Name = HeaderParam(value, "name").value_or("");
      if (auto f = HeaderParam(value, "filename")) part.FileName = LastSegment(*f);
    }
    const std::size_t contentStart = headEnd + 4;
    const std::size_t end = body.find(next, contentStart);
    if (end == std::string_view::npos) return helpers::Error("multipart: no closing boundary");
    part.Content = body.substr(contentStart, end - contentStart);
    parts.push_back(std::move(part));
    pos = end + next.size();
  }
}

UploadedFile::UploadedFile(std::string fileName, std::string tempPath, int fd)
    : fileName_(std::move(fileName)), tempPath_(std::move(tempPath)), fd_(fd) {}

UploadedFile::~UploadedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!stored_ && !tempPath_.empty()) ::unlink(tempPath_.c_str());
}

helpers::Result<std::string> UploadedFile::ReadAll() const {
  if (fd_ < 0) return helpers::Error("upload not stored");
  std::string out;
  char buf[65536];
  off_t off = 0;
  while (true) {
    ssize_t n = ::pread(fd_, buf, sizeof buf, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Sys("read upload");
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
}

helpers::Error UploadedFile::StoreAs(const std::string& target) {
  if (fd_ < 0) return helpers::Error("upload not stored");
  if (::fsync(fd_) != 0) return Sys("sync upload");
  if (::rename(tempPath_.c_str(), target.c_str()) != 0) return Sys("rename upload");
  stored_ = true;
  return {};
}

std::unique_ptr<UploadedFile> TakeFormFile(std::string_view contentType, std::string_view body, std::string_view field,
                                           const std::string& dir) {
  auto boundary = MultipartBoundary(contentType);
  if (!boundary) return nullptr;
  auto parts = ParseMultipart(body, *boundary);
  if (!parts) return nullptr;
  const FormPart* found = nullptr;
  for (const FormPart& p : *parts) {
    if (p.Name == field && p.FileName) {
      found = &p;
      break;
    }
  }
  if (!found) return nullptr;
  std::string path = dir + "/upload-XXXXXX";
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    helpers::LogError("upload", {{"error", Sys("create upload file").Text()}});
    return std::make_unique<UploadedFile>(*found->FileName, "", -1);
  }
  auto file = std::make_unique<UploadedFile>(*found->FileName, path, fd);
  if (helpers::Error e = WriteAll(fd, found->Content)) {
    helpers::LogError("upload", {{"error", e.Text()}});
    return std::make_unique<UploadedFile>(*found->FileName, "", -1);
  }
  return file;
}

}  // namespace web
