/*
 * Streams a multipart/form-data body into a temporary file for one named field. FormFileReader
 * takes the body in pieces, and a state machine in step finds each delimiter, each part's header
 * block and its content. The first part of the wanted field that has a file name opens a file made
 * by mkostemp. Its bytes are written as they arrive, optionally leaving out long blank runs
 * outside JSON strings and recording where they were. Finish hands the descriptor, the path and
 * the runs to an UploadedFile, whose ReadAll rebuilds the full content, whose StoreAs renames the
 * file into place, and whose destructor removes the file unless it was stored.
 */
#include "web/Multipart.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "helpers/Log.hpp"
#include "helpers/LogLimiter.hpp"

namespace web {

namespace {

// Lower-cases a copy, passing each byte to std::tolower as unsigned char so that bytes above 0x7F
// stay valid input.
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
  // Starts at the first ';', so the leading item, a media type or "form-data", is never taken for
  // a parameter.
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t eq = value.find('=', i);
    // A parameter without '=' ends the search; the parameters after it are not looked at.
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key = Lower(Trim(value.substr(i, eq - i)));
    std::size_t j = eq + 1;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        // A backslash takes the next byte literally: a\"b inside quotes yields a"b.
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
    // Keys are lower-cased before this test, so `name` must be given in lower case; the first
    // match wins.
    if (key == name) return v;
  }
  return std::nullopt;
}

std::string LastSegment(std::string_view name) {
  // Cuts at the last '/' or '\\', so "C:\\x\\a.bin" and "dir/a.bin" both give "a.bin".
  std::size_t cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

// Reads errno, so it must run right after the call that failed.
helpers::Error Sys(const std::string& what) { return helpers::Error(what, helpers::Error(std::strerror(errno))); }

helpers::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may store fewer bytes than asked; the loop goes on with the rest and retries on EINTR.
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
  // An empty boundary, or one longer than 70 characters, the multipart limit, is refused.
  if (!b || b->empty() || b->size() > 70) return std::nullopt;
  return b;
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
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  off_t off = 0;
  while (true) {
    // pread from offset 0 reads the whole file whatever position the writes left the descriptor
    // at.
    ssize_t n = ::pread(fd_, buf, sizeof buf, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Sys("read upload");
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
  // Left-out blank runs go back at their recorded offsets: stored "a:b" with a run of 4 spaces at
  // 2 gives "a:    b".
  if (leftOut_.empty()) return out;
  std::string whole;
  std::uint64_t size = out.size();
  for (const auto& r : leftOut_) size += r.length;
  whole.reserve(size);
  std::uint64_t from = 0;
  for (const auto& r : leftOut_) {
    // Offsets ascend in the order they were recorded; one beyond the stored bytes means the file
    // is shorter than what was written.
    if (r.at > out.size()) return helpers::Error("upload changed while it was read");
    whole.append(out, from, r.at - from).append(r.length, r.blank);
    from = r.at;
  }
  whole.append(out, from, std::string::npos);
  return whole;
}

helpers::Error UploadedFile::StoreAs(const std::string& target) {
  if (fd_ < 0) return helpers::Error("upload not stored");
  if (::fsync(fd_) != 0) return Sys("sync upload");
  if (::rename(tempPath_.c_str(), target.c_str()) != 0) return Sys("rename upload");
  // Once renamed, the temp path is no longer unlinked by the destructor.
  stored_ = true;
  return {};
}

// ---------------------------------------------------------------- reader

FormFileReader::FormFileReader(std::string_view contentType, std::string_view field, std::string dir)
    : field_(field), dir_(std::move(dir)) {
  auto boundary = MultipartBoundary(contentType);
  if (!boundary) return;  // stays Failed
  // CRLF belongs to every delimiter, so the line end before a boundary never lands in the content.
  delim_ = "\r\n--" + *boundary;
  // The first delimiter may open the body or follow a preamble: a line end
  // put in front makes both the same search.
  buf_ = "\r\n";
  state_ = State::Preamble;
}

FormFileReader::~FormFileReader() { dropFile(); }

void FormFileReader::dropFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
  fd_ = -1;
  tempPath_.clear();
}

void FormFileReader::Feed(std::string_view piece) {
  if (state_ == State::Done || state_ == State::Failed) return;
  buf_.append(piece);
  while (step()) {
  }
  // After a failure the buffer is released at once, and later Feed calls return early.
  if (state_ == State::Failed) buf_ = std::string();
}

bool FormFileReader::step() {
  switch (state_) {
    case State::Preamble:
    case State::Content: {
      const std::size_t at = buf_.find(delim_);
      if (at == std::string::npos) {
        // Everything but a tail that may begin the delimiter is settled.
        const std::size_t keep = delim_.size() - 1;
        if (buf_.size() > keep) {
          const std::size_t settled = buf_.size() - keep;
          if (state_ == State::Content) content(std::string_view(buf_).substr(0, settled));
          buf_.erase(0, settled);
        }
        return false;
      }
      if (state_ == State::Content) {
        content(std::string_view(buf_).substr(0, at));
        // Content after a delimiter belongs to a new part, so a later part is never written into
        // the file.
        inFile_ = false;
      }
      buf_.erase(0, at + delim_.size());
      state_ = State::AfterDelimiter;
      return true;
    }
    case State::AfterDelimiter: {
      if (buf_.size() < 2) return false;
      if (buf_.compare(0, 2, "--") == 0) {  // the closing delimiter; the epilogue is ignored
        buf_.clear();
        state_ = State::Done;
        return false;
      }
      const std::size_t text = buf_.find_first_not_of(" \t");
      // More than kMaxPadding blanks after a boundary fail, so a run of them cannot grow the
      // buffer without end.
      if ((text == std::string::npos ? buf_.size() : text) > kMaxPadding) {
        state_ = State::Failed;
        return false;
      }
      // Waits until two bytes follow the padding; anything but CRLF there fails.
      if (text == std::string::npos || buf_.size() - text < 2) return false;
      if (buf_.compare(text, 2, "\r\n") != 0) {
        state_ = State::Failed;
        return false;
      }
      buf_.erase(0, text + 2);
      state_ = State::PartHeader;
      return true;
    }
    case State::PartHeader: {
      if (buf_.size() < 2) return false;
      std::size_t headEnd = 0;  // no header lines at all: the blank line follows at once
      std::size_t skip = 2;
      if (buf_.compare(0, 2, "\r\n") != 0) {
        headEnd = buf_.find("\r\n\r\n");
        // A block that cannot end within the limit fails as soon as that is
        // known: either it did end, past the limit, or the limit's worth of
        // bytes has come without its end.
        if (headEnd == std::string::npos ? buf_.size() >= kMaxPartHeader : headEnd + 4 > kMaxPartHeader) {
          state_ = State::Failed;
          return false;
        }
        if (headEnd == std::string::npos) return false;
        skip = 4;
      }
      // The header block goes without its closing blank line; the content starts right after it.
      startPart(std::string_view(buf_).substr(0, headEnd));
      buf_.erase(0, headEnd + skip);
      state_ = State::Content;
      return true;
    }
    case State::Done:
    case State::Failed:
      return false;
  }
  return false;
}

void FormFileReader::startPart(std::string_view head) {
  std::string name;
  std::optional<std::string> fileName;
  while (!head.empty()) {
    const std::size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
    const std::size_t colon = line.find(':');
    // Only Content-Disposition is read, and a later one replaces the name.
    if (colon == std::string_view::npos) continue;
    if (Lower(Trim(line.substr(0, colon))) != "content-disposition") continue;
    std::string_view value = line.substr(colon + 1);
    name = HeaderParam(value, "name").value_or("");
    // An empty name is what a browser sends for a file input with no file
    // chosen: no file.
    if (auto f = HeaderParam(value, "filename"); f && !f->empty()) fileName = LastSegment(*f);
  }
  // The first part of the field that carries a file name is the file.
  if (found_ || name != field_ || !fileName) return;
  // A later part of the same field with a file name is read but not stored, as found_ stays set.
  found_ = true;
  inFile_ = true;
  fileName_ = std::move(*fileName);
  std::string path = dir_ + "/upload-XXXXXX";
  // When this fails, found_ stays set with no descriptor, so Finish yields a file that is not
  // stored.
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    helpers::LimitedError("upload", {{"file", path}, {"error", Sys("create upload file").Text()}});
    return;
  }
  fd_ = fd;
  tempPath_ = std::move(path);
}

void FormFileReader::content(std::string_view bytes) {
  // Content of other parts, or of a dropped file, is discarded.
  if (!inFile_ || fd_ < 0 || bytes.empty()) return;
  // The watcher sees the bytes as received, before any blanks are left out.
  if (watcher_) watcher_(bytes);
  if (!dropBlanks_) {
    write(bytes);
    return;
  }
  kept_.clear();
  for (char ch : bytes) {
    const bool blank = ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
    // Blanks inside a string or before the first token are kept; others gather into runs of one
    // blank byte, so "\n  " makes a run of one LF, then a run of two spaces.
    if (blank && !inString_ && begun_) {
      if (runLength_ > 0 && ch != runBlank_) endRun();
      runBlank_ = ch;
      ++runLength_;
      continue;
    }
    if (runLength_ > 0) endRun();
    // The string state carries across pieces, and an escaped quote does not end the string.
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (ch == '\\') {
        escaped_ = true;
      } else if (ch == '"') {
        inString_ = false;
      }
    } else if (!blank) {
      // Blanks before the first token are written: a byte order mark after
      // them stays what it was (no mark).
      begun_ = true;
      inString_ = ch == '"';
    }
    kept_.push_back(ch);
  }
  write(kept_);
}

void FormFileReader::endRun() {
  if (runLength_ >= kShortestRun && leftOut_.size() < kMostRuns) {
    // The offset is where the run would sit in the file: the bytes written so far plus those kept
    // from this piece.
    leftOut_.push_back({written_ + kept_.size(), runBlank_, runLength_});
  } else {
    // Short runs, and every run once kMostRuns are recorded, are written back as they were.
    kept_.append(runLength_, runBlank_);
  }
  runLength_ = 0;
}

bool FormFileReader::write(std::string_view bytes) {
  if (bytes.empty() || fd_ < 0) return fd_ >= 0;
  // When room_ refuses the size, the partial file is removed and refused_ records why.
  if (room_ && !room_(bytes.size())) {
    refused_ = true;
    dropFile();
    return false;
  }
  if (helpers::Error e = WriteAll(fd_, bytes)) {
    helpers::LimitedError("upload", {{"file", tempPath_}, {"error", e.Text()}});
    dropFile();
    return false;
  }
  written_ += bytes.size();
  return true;
}

std::unique_ptr<UploadedFile> FormFileReader::Finish() {
  // Without the closing delimiter, or without the field, the temp file is removed and nothing is
  // returned.
  if (state_ != State::Done || !found_) {
    dropFile();
    return nullptr;
  }
  // The file could not be created or written: its ReadAll and StoreAs report "upload not stored".
  if (fd_ < 0) return std::make_unique<UploadedFile>(fileName_, "", -1);
  // A run at the very end (blanks after the document).
  if (runLength_ > 0) {
    kept_.clear();
    endRun();
    if (!write(kept_)) return std::make_unique<UploadedFile>(fileName_, "", -1);
  }
  auto file = std::make_unique<UploadedFile>(fileName_, tempPath_, fd_);
  file->SetLeftOut(std::move(leftOut_));
  // The UploadedFile now owns the descriptor and the path, so the reader's destructor neither
  // closes nor unlinks them.
  fd_ = -1;
  tempPath_.clear();
  return file;
}

// Parses a body held wholly in memory in one Feed; a truncated body yields nothing.
std::unique_ptr<UploadedFile> TakeFormFile(std::string_view contentType, std::string_view body, std::string_view field,
                                           const std::string& dir) {
  FormFileReader reader(contentType, field, dir);
  reader.Feed(body);
  return reader.Finish();
}

}  // namespace web
