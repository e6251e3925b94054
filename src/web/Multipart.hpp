#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/Error.hpp"

namespace web {

// The boundary of a multipart/form-data content type (quoted or not);
// nullopt when the type is another one or names no boundary.
std::optional<std::string> MultipartBoundary(std::string_view contentType);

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

  // A run of one blank byte, repeated, that the file leaves out (a JSON
  // file's padding): `at` is where it stood in the file as written.
  struct BlankRun {
    std::uint64_t at;
    char blank;
    std::uint64_t length;
  };

  const std::string& FileName() const { return fileName_; }
  const std::string& TempPath() const { return tempPath_; }
  int Fd() const { return fd_; }

  // The whole content as it was sent, read from the start (in room taken at
  // once), the runs left out put back.
  helpers::Result<std::string> ReadAll() const;
  void SetLeftOut(std::vector<BlankRun> runs) { leftOut_ = std::move(runs); }
  // Syncs the content and renames the temporary file over `target` (which
  // must lie in the same folder); afterwards it is no longer removed.
  helpers::Error StoreAs(const std::string& target);

 private:
  std::string fileName_;
  std::string tempPath_;
  int fd_;
  bool stored_ = false;
  std::vector<BlankRun> leftOut_;  // in the order of `at`
};

// Takes the file of one form field out of a multipart/form-data body fed
// piece by piece as it arrives: the field's content goes straight into a
// temporary file in `dir` (mkstemp), and only a possible boundary or a part's
// header block is held back between pieces, so the body is never held whole.
class FormFileReader {
 public:
  // The longest part header block, with the blank line that ends it; a
  // longer one fails the body. The most blanks and tabs that may follow a
  // delimiter before its line end; more fail the body. Both limits are judged
  // by where the block or the padding ends, so a body fails or passes alike
  // however its pieces are cut.
  static constexpr std::size_t kMaxPartHeader = 16 * 1024;
  static constexpr std::size_t kMaxPadding = 1024;

  FormFileReader(std::string_view contentType, std::string_view field, std::string dir);
  ~FormFileReader();  // removes a temporary file that Finish did not hand on
  FormFileReader(const FormFileReader&) = delete;
  FormFileReader& operator=(const FormFileReader&) = delete;

  void Feed(std::string_view piece);
  // `watcher` sees the file's content as it is written, piece by piece (to
  // count what reading it will take before it is read).
  void Watch(std::function<void(std::string_view)> watcher) { watcher_ = std::move(watcher); }
  // `room` is asked for the bytes of each write before it is made; when it
  // refuses, the file is dropped there and then (nothing more is written,
  // and Refused() tells).
  void Room(std::function<bool(std::size_t)> room) { room_ = std::move(room); }
  bool Refused() const { return refused_; }
  // The file is a JSON document: long runs of one blank byte between its
  // tokens (outside strings) are left out of what is written, so that
  // padding costs no disk; the file reads back as sent (UploadedFile::
  // ReadAll), and without them it reads as the same document. The watcher
  // sees every byte.
  void DropJsonBlanks() { dropBlanks_ = true; }
  // Runs shorter than this are written; beyond kMostRuns runs, all are.
  static constexpr std::uint64_t kShortestRun = 64;
  static constexpr std::size_t kMostRuns = 4096;
  // Once the whole body has been fed: the file of the field, or nullptr when
  // the body is no multipart form (no boundary, no opening or closing
  // delimiter, a part header without its end) or has no file in that field.
  // When the temporary file cannot be made or written, the file comes back
  // with no descriptor (Fd() < 0): it "cannot be opened" for the handlers,
  // which answer that in their own words.
  std::unique_ptr<UploadedFile> Finish();
  // Bytes held back now (the tail that may begin a boundary, a header block).
  std::size_t Buffered() const { return buf_.size(); }

 private:
  enum class State { Preamble, AfterDelimiter, PartHeader, Content, Done, Failed };
  bool step();  // one step on the held bytes; false when it needs more
  void startPart(std::string_view header);
  void content(std::string_view bytes);
  void dropFile();

  std::string delim_;  // CR LF "--" boundary
  std::string field_;
  std::string dir_;
  State state_ = State::Failed;
  std::string buf_;
  bool inFile_ = false;  // the part being read is the file
  bool found_ = false;
  std::string fileName_;
  std::string tempPath_;
  int fd_ = -1;
  std::function<void(std::string_view)> watcher_;
  std::function<bool(std::size_t)> room_;
  bool refused_ = false;
  bool dropBlanks_ = false;
  bool inString_ = false;  // DropJsonBlanks: within a string, after a backslash
  bool escaped_ = false;
  bool begun_ = false;     // DropJsonBlanks: the first token has come
  std::string kept_;       // DropJsonBlanks: the bytes of this write
  char runBlank_ = 0;      // DropJsonBlanks: the run of blanks not written yet
  std::uint64_t runLength_ = 0;
  std::uint64_t written_ = 0;  // bytes of the file written so far
  std::vector<UploadedFile::BlankRun> leftOut_;
  void endRun();    // the run ends: left out or added to kept_
  bool write(std::string_view bytes);  // false: the file was dropped
};

// The same over a whole body at once.
std::unique_ptr<UploadedFile> TakeFormFile(std::string_view contentType, std::string_view body, std::string_view field,
                                           const std::string& dir);

}  // namespace web
