// The multipart/form-data parser of uploads. The first input byte gives the
// boundary's length (1 to 70), the next bytes the boundary, the rest the body.
// Oracles, for a body that parses:
//  - every part's content lies inside the body and holds no delimiter;
//  - a file name is a name only (no "/" or "\"), never a path;
//  - the parts written again as a form of our own (names and file names
//    quoted and escaped) parse to the same names, file names and contents.
// And the boundary of a content type is 1 to 70 bytes when one is found.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.hpp"
#include "web/Multipart.hpp"

using fuzzsupport::Require;

namespace {

// A header parameter's value as a quoted string: quotes, backslashes and the
// line-end characters escaped, so no line ends inside it.
std::string Quoted(std::string_view v) {
  std::string out = "\"";
  for (const char c : v) {
    if (c == '"' || c == '\\' || c == '\r' || c == '\n') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string Form(const std::vector<web::FormPart>& parts, std::string_view boundary) {
  const std::string delim = "--" + std::string(boundary);
  std::string out = delim;
  for (const auto& p : parts) {
    out += "\r\nContent-Disposition: form-data; name=" + Quoted(p.Name);
    if (p.FileName) out += "; filename=" + Quoted(*p.FileName);
    out += "\r\n\r\n";
    out += p.Content;
    out += "\r\n" + delim;
  }
  return out + "--\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Quiet();
  if (size < 2) return 0;
  const std::size_t blen = 1 + data[0] % 70;
  if (size < 1 + blen) return 0;
  const std::string_view boundary(reinterpret_cast<const char*>(data + 1), blen);
  const std::string_view body(reinterpret_cast<const char*>(data + 1 + blen), size - 1 - blen);

  const std::string_view all(reinterpret_cast<const char*>(data), size);
  if (auto b = web::MultipartBoundary(all)) Require(!b->empty() && b->size() <= 70, "boundary of a wrong length");

  auto parsed = web::ParseMultipart(body, boundary);
  if (!parsed) return 0;
  const std::string next = "\r\n--" + std::string(boundary);
  for (const auto& p : *parsed) {
    Require(p.Content.data() >= body.data() && p.Content.data() + p.Content.size() <= body.data() + body.size(),
            "a part's content outside the body");
    Require(p.Content.find(next) == std::string_view::npos, "a part's content holds a delimiter");
    if (p.FileName) Require(p.FileName->find_first_of("/\\") == std::string::npos, "a file name with a path");
  }

  const std::string form = Form(*parsed, boundary);
  auto again = web::ParseMultipart(form, boundary);
  Require(again.Ok(), "a form written from parsed parts does not parse: " + (again.Ok() ? "" : again.Err().Text()));
  Require(again->size() == parsed->size(), "a written form parses to another number of parts");
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    const auto& a = (*parsed)[i];
    const auto& b = (*again)[i];
    Require(a.Name == b.Name && a.FileName == b.FileName && a.Content == b.Content,
            "part " + std::to_string(i) + " reads back otherwise");
  }
  return 0;
}
