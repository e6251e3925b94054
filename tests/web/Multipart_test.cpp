/*
 * Checks the multipart/form-data reader, which pulls one named file field out of a request body
 * into a temporary file inside a given folder. TakeFormFile takes a whole body. FormFileReader
 * takes the body in pieces through Feed, and Finish returns the UploadedFile or null. The
 * UploadedFile owns its temporary file and removes it when destroyed unless StoreAs has moved it.
 * The tests cover splits at any byte, bounded buffering, limits on padding and part headers,
 * unwritable folders and dropping JSON blanks.
 */
#include "web/Multipart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support/LogCapture.hpp"
#include "support/TempDir.hpp"

namespace {

// Builds one part under the XyZ boundary. Its trailing CR LF belongs to the delimiter that
// follows, not to the content.
std::string Part(const std::string& disposition, const std::string& content) {
  return "--XyZ\r\nContent-Disposition: form-data; " + disposition +
         "\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
}

// The rows show that the boundary may be quoted and the media type matched without regard to case.
// Content may hold near-delimiters, and a file name is cut to its last component after '/' or '\'.
// Only the field named "file" with a non-empty filename counts, and an empty filename lets the
// search go on to later parts. A body without its closing delimiter gives null.
TEST(Multipart, TakeFormFileTable) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    bool found;
    std::string fileName;
    std::string content;
  };
  const std::string end = "--XyZ--\r\n";
  const Case cases[] = {
      {"plain boundary", "multipart/form-data; boundary=XyZ",
       Part("name=\"file\"; filename=\"a.json\"", "{\"x\":1}") + end, true, "a.json", "{\"x\":1}"},
      {"quoted boundary", "multipart/form-data; boundary=\"XyZ\"",
       Part("name=\"file\"; filename=\"a.json\"", "abc") + end, true, "a.json", "abc"},
      {"content with CR LF and dashes", "Multipart/Form-Data; charset=utf-8; boundary=XyZ",
       Part("name=\"file\"; filename=\"b.txt\"", "1\r\n--Xy\r\n2") + end, true, "b.txt", "1\r\n--Xy\r\n2"},
      {"file after another field", "multipart/form-data; boundary=XyZ",
       Part("name=\"other\"", "v") + Part("name=\"file\"; filename=\"c.txt\"", "") + end, true, "c.txt", ""},
      {"name with blanks", "multipart/form-data; boundary=XyZ",
       Part("name=\"file\"; filename=\"my table 1.txt\"", "t") + end, true, "my table 1.txt", "t"},
      {"name with ../", "multipart/form-data; boundary=XyZ",
       Part("name=\"file\"; filename=\"../../etc/passwd.txt\"", "t") + end, true, "passwd.txt", "t"},
      {"name with backslashes", "multipart/form-data; boundary=XyZ",
       Part("name=\"file\"; filename=\"C:\\\\x\\\\d.json\"", "t") + end, true, "d.json", "t"},
      {"file in another field", "multipart/form-data; boundary=XyZ",
       Part("name=\"upload\"; filename=\"a.json\"", "t") + end, false, "", ""},
      {"field without file name", "multipart/form-data; boundary=XyZ", Part("name=\"file\"", "t") + end, false, "", ""},
      {"empty file name (no file chosen)", "multipart/form-data; boundary=XyZ",
       Part("name=\"file\"; filename=\"\"", "") + end, false, "", ""},
      {"empty file name, then a file", "multipart/form-data; boundary=XyZ",
       Part("name=\"file\"; filename=\"\"", "") + Part("name=\"file\"; filename=\"d.txt\"", "z") + end, true, "d.txt",
       "z"},
      {"not multipart", "application/json", "{\"file\":1}", false, "", ""},
      {"no boundary", "multipart/form-data", Part("name=\"file\"; filename=\"a\"", "t") + end, false, "", ""},
      {"no closing boundary", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nabc", false, "", ""},
  };
  for (const Case& c : cases) {
    auto got = web::TakeFormFile(c.contentType, c.body, "file", dir.Path());
    ASSERT_EQ(got != nullptr, c.found) << c.name;
    if (!got) continue;
    web::UploadedFile& f = *got;
    EXPECT_EQ(f.FileName(), c.fileName) << c.name;
    // The temporary file must lie directly under the folder that was passed in.
    EXPECT_EQ(f.TempPath().rfind(dir.Path() + "/", 0), 0u) << c.name;
    auto content = f.ReadAll();
    ASSERT_TRUE(content) << c.name;
    EXPECT_EQ(*content, c.content) << c.name;
  }
}

// Leaving the first scope deletes the temporary file. In the second scope StoreAs moves it out, so
// it survives.
TEST(Multipart, TemporaryFileRemovedUnlessStored) {
  testsupport::TempDir dir;
  const std::string body = Part("name=\"file\"; filename=\"a.img\"", "image") + "--XyZ--\r\n";
  std::string dropped;
  {
    auto f = web::TakeFormFile("multipart/form-data; boundary=XyZ", body, "file", dir.Path());
    ASSERT_TRUE(f);
    dropped = f->TempPath();
    EXPECT_EQ(::access(dropped.c_str(), F_OK), 0);
  }
  EXPECT_NE(::access(dropped.c_str(), F_OK), 0);
  {
    auto f = web::TakeFormFile("multipart/form-data; boundary=XyZ", body, "file", dir.Path());
    ASSERT_TRUE(f);
    // StoreAs gives a false result on success, so ASSERT_FALSE expects the store to work.
    ASSERT_FALSE(f->StoreAs(dir / "stored.img"));
  }
  EXPECT_EQ(testsupport::ReadFile(dir / "stored.img"), "image");
}

// An unwritable folder still yields an object that keeps the file name, but its descriptor is
// negative and ReadAll fails. Exactly one log line names the path and gives the system error text.
TEST(Multipart, UnwritableFolderGivesAFileThatCannotBeOpened) {
  testsupport::LogCapture logs;
  const std::string body = Part("name=\"file\"; filename=\"a.json\"", "x") + "--XyZ--\r\n";
  auto f = web::TakeFormFile("multipart/form-data; boundary=XyZ", body, "file", "/nonexistent-dir");
  ASSERT_TRUE(f);
  EXPECT_LT(f->Fd(), 0);
  EXPECT_EQ(f->FileName(), "a.json");
  EXPECT_FALSE(f->ReadAll());
  // The log names the file that could not be made and why.
  EXPECT_EQ(testsupport::CountLinesWith(logs.Lines(), "file=/nonexistent-dir/upload-"), 1u);
  EXPECT_EQ(testsupport::CountLinesWith(logs.Lines(), "No such file or directory"), 1u);
}

// The body arrives in pieces of every size from 1 byte up: wherever a piece
// ends (inside a delimiter, between CR and LF, inside a part header), the
// file is the same.
TEST(Multipart, PiecesSplitAnywhereGiveTheSameFile) {
  testsupport::TempDir dir;
  const std::string content = "line 1\r\n--XyY\r\n--Xy\r\n\r\n\r";
  const std::string body = "preamble\r\n" + Part("name=\"other\"", "v") +
                           Part("name=\"file\"; filename=\"t.txt\"", content) +
                           Part("name=\"file\"; filename=\"second.txt\"", "not this one") + "--XyZ--\r\nepilogue";
  // Every piece size from 1 to the whole body is tried. The preamble, the epilogue and the second
  // matching file are ignored. The content ends in a lone CR and holds lines that begin like the
  // delimiter.
  for (std::size_t size = 1; size <= body.size(); ++size) {
    web::FormFileReader reader("multipart/form-data; boundary=XyZ", "file", dir.Path());
    for (std::size_t at = 0; at < body.size(); at += size) reader.Feed(std::string_view(body).substr(at, size));
    auto f = reader.Finish();
    ASSERT_TRUE(f) << "pieces of " << size;
    EXPECT_EQ(f->FileName(), "t.txt");
    auto got = f->ReadAll();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, content) << "pieces of " << size;
  }
}

// A large file passes through a small buffer: only a possible delimiter is
// held back between pieces, never the content.
TEST(Multipart, BufferedBytesStayBoundedWhileALargeFileStreams) {
  testsupport::TempDir dir;
  web::FormFileReader reader("multipart/form-data; boundary=XyZ", "file", dir.Path());
  // The part header goes in first, so every piece after it is file content.
  reader.Feed("--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n");
  const std::string piece(64 * 1024, 'a');
  std::size_t most = 0;
  // 256 pieces of 64 KiB each make 16 MiB.
  for (int i = 0; i < 256; ++i) {  // 16 MiB
    reader.Feed(piece);
    most = std::max(most, reader.Buffered());
  }
  reader.Feed("\r\n--XyZ--\r\n");
  // At most the 7 bytes of "\r\n--XyZ" may be held, because anything longer cannot still turn into
  // a delimiter.
  EXPECT_LE(most, std::string("\r\n--XyZ").size());
  auto f = reader.Finish();
  ASSERT_TRUE(f);
  struct stat st {};
  ASSERT_EQ(::fstat(f->Fd(), &st), 0);
  // The size on disk equals every byte fed, so held-back bytes were written once they proved not
  // to be a delimiter.
  EXPECT_EQ(st.st_size, 256 * 64 * 1024);
}

TEST(Multipart, FailedOrUnfinishedBodyLeavesNoTemporaryFile) {
  testsupport::TempDir dir;
  {
    web::FormFileReader reader("multipart/form-data; boundary=XyZ", "file", dir.Path());
    // The part never closes, so Finish gives null.
    reader.Feed(Part("name=\"file\"; filename=\"a.txt\"", "cut off here"));
    EXPECT_FALSE(reader.Finish());
  }
  {
    // A part header that never ends is refused once it passes its limit.
    web::FormFileReader reader("multipart/form-data; boundary=XyZ", "file", dir.Path());
    // Past the limit, the buffer stays within the limit plus 64, and later valid input cannot
    // rescue the body.
    reader.Feed("--XyZ\r\nX-Long: " + std::string(web::FormFileReader::kMaxPartHeader + 1, 'h'));
    EXPECT_LE(reader.Buffered(), web::FormFileReader::kMaxPartHeader + 64);
    reader.Feed("\r\n\r\ncontent\r\n--XyZ--\r\n");
    EXPECT_FALSE(reader.Finish());
  }
  // Both readers were destroyed, and neither left a file behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

// A body at a limit passes and one byte past it fails, whether it comes whole
// or in pieces cut anywhere: the limits are judged by where the padding or
// the header block ends, not by how much happened to be held at a cut.
TEST(Multipart, LimitsHoldAlikeWholeAndInPieces) {
  testsupport::TempDir dir;
  // kMaxPadding bounds the blanks allowed after the boundary before its CR LF.
  const std::size_t pad = web::FormFileReader::kMaxPadding;
  const std::string head = "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\nX-Long: ";
  // The header block's length with its blank line: head + filler + CR LF CR LF.
  const std::size_t fill = web::FormFileReader::kMaxPartHeader - head.size() - 4;
  const auto body = [](const std::string& padding, const std::string& header) {
    return "--XyZ" + padding + "\r\n" + header + "\r\n\r\ncontent\r\n--XyZ--\r\n";
  };
  struct Case {
    const char* name;
    std::string body;
    bool passes;
  };
  const Case cases[] = {
      {"padding at its limit", body(std::string(pad, ' '), head + "h"), true},
      {"padding one past its limit", body(std::string(pad + 1, '\t'), head + "h"), false},
      {"header block at its limit", body("", head + std::string(fill, 'h')), true},
      {"header block one past its limit", body("", head + std::string(fill + 1, 'h')), false},
  };
  for (const auto& c : cases) {
    // Each body is fed in pieces of 1, 16 and 1000 bytes and whole, and all four must agree.
    for (std::size_t piece : {std::size_t{1}, std::size_t{16}, std::size_t{1000}, c.body.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      web::FormFileReader reader("multipart/form-data; boundary=XyZ", "file", dir.Path());
      for (std::size_t at = 0; at < c.body.size(); at += piece) reader.Feed(std::string_view(c.body).substr(at, piece));
      auto file = reader.Finish();
      ASSERT_EQ(file != nullptr, c.passes);
      if (file) {
        EXPECT_EQ(*file->ReadAll(), "content");
      }
    }
  }
}

}  // namespace

// A JSON file's long runs of one blank are not stored, yet it reads back as
// sent, wherever the pieces split it; short runs, blanks in strings and
// blanks before the first token are stored as they came.
TEST(Multipart, AJsonFilesPaddingIsNotStoredYetReadsBackAsSent) {
  testsupport::TempDir dir;
  // The content has a BOM and blanks before '{', 100 spaces and 80 tabs inside strings, and runs
  // of 5000 spaces, 70 newlines, 63 spaces and 3000 CRs between tokens. Of these, only the 5000,
  // 70 and 3000 runs are long enough to be dropped.
  const std::string content = "  \xEF\xBB\xBF{\"a b\": \"" + std::string(100, ' ') + "\\\"" + std::string(80, '\t') +
                              "\"," + std::string(5000, ' ') + std::string(70, '\n') + "\"c\":  [1, 2]" +
                              std::string(63, ' ') + "}" + std::string(3000, '\r');
  const std::string body = Part("name=\"file\"; filename=\"m.json\"", content) + "--XyZ--\r\n";
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, body.size()}) {
    SCOPED_TRACE(piece);
    web::FormFileReader reader("multipart/form-data; boundary=XyZ", "file", dir.Path());
    reader.DropJsonBlanks();
    std::string watched;
    // The watcher sees the bytes exactly as received, not as stored.
    reader.Watch([&](std::string_view bytes) { watched.append(bytes); });
    for (std::size_t at = 0; at < body.size(); at += piece) reader.Feed(std::string_view(body).substr(at, piece));
    auto file = reader.Finish();
    ASSERT_TRUE(file);
    EXPECT_EQ(watched, content);
    struct stat st {};
    ASSERT_EQ(::fstat(file->Fd(), &st), 0);
    // Stored: all but the runs of 5000, 70 and 3000.
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), content.size() - 5000 - 70 - 3000);
    // ReadAll puts the dropped runs back, so the file reads back as sent even though it is smaller
    // on disk.
    auto back = file->ReadAll();
    ASSERT_TRUE(back.Ok());
    EXPECT_EQ(*back, content);
  }
}
