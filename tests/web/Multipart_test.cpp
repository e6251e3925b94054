#include "web/Multipart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/TempDir.hpp"

namespace {

std::string Part(const std::string& disposition, const std::string& content) {
  return "--XyZ\r\nContent-Disposition: form-data; " + disposition + "\r\nContent-Type: application/octet-stream\r\n\r\n" +
         content + "\r\n";
}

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
      {"field without file name", "multipart/form-data; boundary=XyZ", Part("name=\"file\"", "t") + end, false, "",
       ""},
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
    EXPECT_EQ(f.TempPath().rfind(dir.Path() + "/", 0), 0u) << c.name;
    auto content = f.ReadAll();
    ASSERT_TRUE(content) << c.name;
    EXPECT_EQ(*content, c.content) << c.name;
  }
}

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
    ASSERT_FALSE(f->StoreAs(dir / "stored.img"));
  }
  EXPECT_EQ(testsupport::ReadFile(dir / "stored.img"), "image");
}

TEST(Multipart, UnwritableFolderGivesAFileThatCannotBeOpened) {
  const std::string body = Part("name=\"file\"; filename=\"a.json\"", "x") + "--XyZ--\r\n";
  auto f = web::TakeFormFile("multipart/form-data; boundary=XyZ", body, "file", "/nonexistent-dir");
  ASSERT_TRUE(f);
  EXPECT_LT(f->Fd(), 0);
  EXPECT_EQ(f->FileName(), "a.json");
  EXPECT_FALSE(f->ReadAll());
}

}  // namespace
