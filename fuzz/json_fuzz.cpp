// The JSON parser and the typed decoding. Oracles: a parsed document writes
// back and reads again to the same text (a fixpoint); a value decoded into a
// typed record is writable, and the written text decodes and writes again to
// the same text. The count an upload is charged by takes exactly the
// documents the parser takes, in whatever pieces the bytes come, and the
// compact form it hands the parser reads the same.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.hpp"
#include "helpers/Json.hpp"
#include "web/UploadCost.hpp"

namespace json = helpers::json;
using fuzzsupport::Require;

namespace {

// A record with a member of every kind the decoder knows.
struct Mixed {
  std::string S;
  bool B = false;
  float F = 0;
  double D = 0;
  std::int8_t I8 = 0;
  std::uint8_t U8 = 0;
  std::int32_t I32 = 0;
  std::int64_t I64 = 0;
  std::uint64_t U64 = 0;
  std::optional<std::int16_t> O16;
  std::optional<std::string> OS;
  std::vector<float> VF;
  std::map<std::uint32_t, std::vector<double>> MU;
  std::map<std::string, std::optional<bool>> MS;
  std::vector<std::uint8_t> Bytes;
};

helpers::Error Decode(const json::Value& v, Mixed& out) {
  json::ObjectReader r(v, "mixed");
  r.Get("s", out.S).Get("b", out.B).Get("f", out.F).Get("d", out.D).Get("i8", out.I8).Get("u8", out.U8);
  r.Get("i32", out.I32).Get("i64", out.I64).Get("u64", out.U64).Get("o16", out.O16).Get("os", out.OS);
  r.Get("vf", out.VF).Get("mu", out.MU).Get("ms", out.MS);
  if (r.Err()) return r.Err();
  if (const json::Value* b = r.Raw("bytes")) {
    if (helpers::Error e = json::DecodeBase64(*b, out.Bytes)) return e;
  }
  return {};
}

void WriteValue(json::Writer& w, const Mixed& v) {
  w.BeginObject();
  w.Member("s", v.S);
  w.Member("b", v.B);
  w.Member("f", v.F);
  w.Member("d", v.D);
  w.Member("i8", v.I8);
  w.Member("u8", v.U8);
  w.Member("i32", v.I32);
  w.Member("i64", v.I64);
  w.Member("u64", v.U64);
  w.Member("o16", v.O16);
  w.Member("os", v.OS);
  w.Member("vf", v.VF);
  w.Member("mu", v.MU);
  w.Key("ms");
  w.BeginObject();
  for (const auto& [k, b] : v.MS) {
    w.Key(k);
    if (b) {
      w.Bool(*b);
    } else {
      w.Null();
    }
  }
  w.EndObject();
  w.Key("bytes");
  w.Base64(v.Bytes);
  w.EndObject();
}

std::string Written(const json::Value& v) {
  json::Writer w;
  WriteValue(w, v);
  auto text = w.Finish();
  Require(text.Ok(), "a parsed document is not writable: " + (text.Ok() ? std::string() : text.Err().Text()));
  return *text;
}

// Decodes into T; when that succeeds the result must write, and its text
// decode and write again to the same text.
template <class T>
void TypedRoundTrip(const json::Value& v, const char* what) {
  T first{};
  using json::Decode;
  if (Decode(v, first)) return;
  auto text = json::Encode(first);
  Require(text.Ok(), std::string(what) + ": a decoded value is not writable: " + (text.Ok() ? "" : text.Err().Text()));
  T second{};
  const helpers::Error e = json::DecodeText(*text, second);
  Require(!e, std::string(what) + ": written text does not decode: " + e.Text() + " in " + *text);
  auto again = json::Encode(second);
  Require(again.Ok() && *again == *text, std::string(what) + ": not a fixpoint: " + *text);
}

std::string Encoded(const json::Value& v) {
  json::Writer w;
  json::WriteValue(w, v);
  auto text = std::move(w).Finish();
  return text.Ok() ? *text : "unwritable: " + text.Err().Text();
}

web::JsonCount Count(std::string_view input, std::size_t piece) {
  web::JsonTally tally;
  for (std::size_t at = 0; at < input.size(); at += piece) tally.Feed(input.substr(at, piece));
  return tally.Finish();
}

// The count agrees with the parser on `input`, fed whole and in pieces of a
// length the input chooses; a document it takes is read compacted as an
// upload is, and reads the same.
void CheckCount(std::string_view input, const helpers::Result<json::Value>& parsed) {
  const web::JsonCount whole = Count(input, input.size() + 1);
  Require(whole.bytes == input.size(), "the count missed bytes");
  Require(whole.wellFormed == parsed.Ok(), std::string("the count ") + (whole.wellFormed ? "takes" : "refuses") +
                                               " a document the reader " +
                                               (parsed.Ok() ? "takes" : "refuses: " + parsed.Err().Text()));
  const std::size_t piece = input.empty() ? 1 : 1 + static_cast<unsigned char>(input.back()) % 7;
  const web::JsonCount pieces = Count(input, piece);
  Require(pieces.wellFormed == whole.wellFormed && pieces.compactBytes == whole.compactBytes &&
              pieces.values == whole.values && pieces.longestRun == whole.longestRun &&
              pieces.longestToken == whole.longestToken,
          "the count depends on how the bytes are cut");
  if (!parsed) return;
  // As the upload's file: read back compacted.
  const int fd = ::memfd_create("upload", MFD_CLOEXEC);
  Require(fd >= 0, "memfd_create");
  const bool written = ::write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
  auto compact = web::ReadCompactJson(fd, whole.compactBytes);
  ::close(fd);
  Require(written, "write to the memory file");
  Require(compact.Ok(), "the compact form is not the counted size: " + compact.Err().Text());
  auto reread = json::Parse(*compact);
  Require(reread.Ok(), "the compact form does not read: " + reread.Err().Text());
  Require(Encoded(*reread) == Encoded(*parsed), "the compact form reads otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Quiet();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = json::Parse(input);
  CheckCount(input, parsed);
  if (!parsed) return 0;

  const std::string once = Written(*parsed);
  auto reparsed = json::Parse(once);
  Require(reparsed.Ok(), "written document does not parse: " + once);
  Require(Written(*reparsed) == once, "writing a parsed document is not a fixpoint: " + once);

  TypedRoundTrip<Mixed>(*parsed, "record");
  TypedRoundTrip<std::vector<float>>(*parsed, "float32 array");
  TypedRoundTrip<std::vector<std::uint32_t>>(*parsed, "uint32 array");
  TypedRoundTrip<std::map<std::string, double>>(*parsed, "float64 map");
  TypedRoundTrip<std::map<std::int64_t, std::string>>(*parsed, "int64-keyed map");
  return 0;
}
