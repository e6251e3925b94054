/*
 * Encodes and decodes JSON text. Numbers are spelled in two styles: the document style used by
 * Writer, and the message style returned by FormatGo32/64. Writer appends values to one buffer and
 * tracks the open containers with a stack of "has an element" flags. Each object member needs Key
 * before its value, and Begin and End calls must balance. The first misuse or bad value is
 * recorded and returned by Finish. Parsing runs nlohmann's SAX parser into a TreeBuilder, which
 * builds a Value tree that keeps numbers as literal text and members in document order. The Decode
 * overloads then turn Values into scalars, strings and bytes, and a null leaves the target
 * untouched.
 */
#include "helpers/Json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "helpers/Utf8.hpp"

namespace helpers::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ---------------------------------------------------------------- numbers

// The shortest decimal digits that read back to the same value at its own
// width, as d1.d2d3... x 10^exp.
struct Digits {
  // A double needs at most 17 significant digits, so this buffer has room to spare; the copy loop
  // is bounded by it anyway.
  char d[24];
  int nd = 0;
  int exp = 0;
  bool neg = false;
};

// to_chars in scientific format with no precision gives the shortest text that reads back to the
// same value. For example, 1234.5 gives "1.2345e+03", which becomes d "12345", nd 5 and exp 3.
template <class F>
Digits ShortestDigits(F v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  Digits out;
  const char* p = buf;
  if (p < res.ptr && *p == '-') {
    out.neg = true;
    ++p;
  }
  // Copies the mantissa digits and skips the decimal point.
  while (p < res.ptr && *p != 'e') {
    if (*p != '.' && out.nd < static_cast<int>(sizeof out.d)) out.d[out.nd++] = *p;
    ++p;
  }
  if (p < res.ptr) ++p;  // 'e'
  bool expNeg = false;
  if (p < res.ptr && (*p == '+' || *p == '-')) {
    expNeg = *p == '-';
    ++p;
  }
  int e = 0;
  std::from_chars(p, res.ptr, e);
  out.exp = expNeg ? -e : e;
  return out;
}

// Plain decimal spelling of the digits (no exponent).
void AppendPlain(std::string& s, const Digits& d) {
  // Places the point after exp+1 digits. With digits "12345": exp 3 gives "1234.5", exp 5 gives
  // "123450", and exp -3 (n = -2) gives "0.0012345".
  const int k = d.nd;
  const int n = d.exp + 1;  // digits before the decimal point
  if (n >= k) {
    s.append(d.d, k);
    s.append(n - k, '0');
  } else if (n > 0) {
    s.append(d.d, n);
    s.push_back('.');
    s.append(d.d + n, k - n);
  } else {
    s += "0.";
    s.append(-n, '0');
    s.append(d.d, k);
  }
}

// Writes the first digit, the rest after a point, then a signed exponent padded to minExpDigits.
// For digits "15" with exp -7: one digit gives "1.5e-7", two give "1.5e-07".
void AppendExponent(std::string& s, const Digits& d, int minExpDigits) {
  s.push_back(d.d[0]);
  if (d.nd > 1) {
    s.push_back('.');
    s.append(d.d + 1, d.nd - 1);
  }
  s.push_back('e');
  s.push_back(d.exp < 0 ? '-' : '+');
  std::string e = std::to_string(d.exp < 0 ? -d.exp : d.exp);
  if (static_cast<int>(e.size()) < minExpDigits) s.append(minExpDigits - e.size(), '0');
  s += e;
}

// Number#toString spelling: plain in [1e-6, 1e21), exponent form outside.
template <class F>
void AppendJs(std::string& s, F v) {
  // -0 compares equal to 0 as well, so it is written as plain "0" without a sign.
  if (v == 0) {  // also -0
    s.push_back('0');
    return;
  }
  const Digits d = ShortestDigits(v);
  if (d.neg) s.push_back('-');
  // 0.000001 (exp -6) stays plain as "0.000001", while 1e-7 becomes "1e-7" and 1e21 becomes
  // "1e+21".
  if (d.exp >= -6 && d.exp < 21) {
    AppendPlain(s, d);
  } else {
    AppendExponent(s, d, 1);
  }
}

template <class F>
std::string JsSpelling(F v) {
  std::string s;
  AppendJs(s, v);
  return s;
}

// Spelling for numbers inside messages: exponent form (two digits at least)
// below 1e-4 and from 1e6 on, plain decimal between.
template <class F>
std::string GoSpelling(F v) {
  // Non-finite values and zero are spelled here, before any digits are extracted, so the sign of
  // zero is kept ("-0").
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  const Digits d = ShortestDigits(v);
  std::string s;
  if (d.neg) s.push_back('-');
  // 0.0001 (exp -4) stays plain. 0.00001 becomes "1e-05", and 1234567 (exp 6) becomes
  // "1.234567e+06".
  if (d.exp < -4 || d.exp >= 6) {
    AppendExponent(s, d, 2);
  } else {
    AppendPlain(s, d);
  }
  return s;
}

// ---------------------------------------------------------------- UTF-8

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the byte there
// does not start one.
std::size_t Utf8Len(std::string_view s, std::size_t i) {
  const utf8::Rune r = utf8::Decode(s, i);
  return r.Valid() ? r.Length : 0;
}

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // ASCII bytes need no decoding and are skipped one by one.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = Utf8Len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A copy of `s` with every byte that does not belong to a well-formed
// sequence replaced by U+FFFD.
std::string RepairUtf8(std::string_view s) {
  std::string out;
  // The extra room covers a few replacements, since each bad byte grows by two bytes when it
  // becomes U+FFFD.
  out.reserve(s.size() + 16);
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = Utf8Len(s, i);
    if (n == 0) {
      // This is the UTF-8 encoding of U+FFFD. A broken two-byte sequence gives two of them, one
      // per byte, because scanning resumes at the very next byte.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Appends `s` as a quoted JSON string: control characters, '"' and '\\'
// escaped; "<", ">", "&", U+2028 and U+2029 escaped so the text is safe inside
// HTML and JavaScript; bytes that are not well-formed UTF-8 as \ufffd.
void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  // Bytes that need no escape are not copied one at a time. flush appends the whole run from start
  // to i just before an escape is written.
  std::size_t start = 0;
  std::size_t i = 0;
  const auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Only printable ASCII other than the quote, the backslash and the three HTML characters
      // passes through unchanged.
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      // Moves past the escaped byte and starts the next unchanged run after it.
      start = ++i;
      continue;
    }
    const std::size_t n = Utf8Len(s, i);
    if (n == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are encoded E2 80 A8 and E2 80 A9. Masking off the low bit of the last
    // byte matches both, and that bit then picks the escape.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  flush();
  out.push_back('"');
}

// Whether `t` is a JSON number literal: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsNumberLiteral(std::string_view t) {
  // For example, "-0.5e+3" is accepted, but "01", "1.", ".5", "-" and "1e" are rejected. A leading
  // zero must be followed by '.', 'e' or the end of the text.
  std::size_t i = 0;
  const auto digit = [&](std::size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  if (i < t.size() && t[i] == '-') ++i;
  if (!digit(i)) return false;
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == t.size();
}

// Appends already-encoded JSON (checked beforehand) in the writer's layout:
// insignificant white space dropped, re-indented when indenting, texts given
// the same HTML-safe escapes as our own strings.
void AppendReformatted(std::string& out, std::string_view raw, bool indent, std::size_t depth) {
  // depth is the writer's nesting level where the value starts, so the text's own lines indent one
  // tab per container below it.
  const auto newline = [&] {
    if (!indent) return;
    out.push_back('\n');
    out.append(depth, '\t');
  };
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  bool inString = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // Within a string, a backslash is copied together with the byte after it, so an escaped quote
    // does not end the string.
    if (inString) {
      if (c == '\\') {
        out.push_back(c);
        if (i + 1 < raw.size()) out.push_back(raw[++i]);
      } else if (c == '"') {
        out.push_back(c);
        inString = false;
      } else if (c == '<') {
        out += "\\u003c";
      } else if (c == '>') {
        out += "\\u003e";
      } else if (c == '&') {
        out += "\\u0026";
      } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < raw.size() &&
                 static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(raw[i + 2]) & 0xFE) == 0xA8) {
        out += static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 2;
      } else {
        out.push_back(c);
      }
      continue;
    }
    if (isSpace(c)) continue;
    switch (c) {
      case '"':
        inString = true;
        out.push_back(c);
        break;
      case '{':
      case '[': {
        out.push_back(c);
        // Looks past white space for an immediate close, so "[ ]" becomes "[]" with no line break
        // and no change of depth.
        std::size_t j = i + 1;
        while (j < raw.size() && isSpace(raw[j])) ++j;
        if (j < raw.size() && (raw[j] == '}' || raw[j] == ']')) {
          out.push_back(raw[j]);
          i = j;
        } else {
          ++depth;
          newline();
        }
        break;
      }
      case '}':
      case ']':
        // depth is lowered before the line break, so the closing bracket lines up with the line
        // that opened the container.
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.push_back(c);
        // With indenting on, a space follows each colon, as in Writer::Key.
        if (indent) out.push_back(' ');
        break;
      default:
        out.push_back(c);
    }
  }
}

// ---------------------------------------------------------------- base64

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps the standard base64 alphabet to 0..63 and returns -1 for anything else, including '=',
// which the caller handles first.
int Base64Index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// ---------------------------------------------------------------- parsing

// Builds a Value tree from nlohmann's SAX events, keeping members in document
// order (duplicates included) and numbers as their literal text. The children
// of each open container collect in a per-depth scratch list that is reused
// across siblings; a closing container takes them in one right-sized block.
class TreeBuilder {
 public:
  using Json = nlohmann::json;

  // These are the callbacks of nlohmann's SAX interface. Returning false from any of them stops
  // the parse, and sax_parse then reports failure.
  bool null() { return add(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return add(std::move(v));
  }
  // Integer literals are spelled again from nlohmann's parsed value, while float literals keep the
  // text nlohmann passes along. Either way, Number values hold decimal text, not a binary value.
  bool number_integer(Json::number_integer_t n) { return number(std::to_string(n)); }
  bool number_unsigned(Json::number_unsigned_t n) { return number(std::to_string(n)); }
  bool number_float(Json::number_float_t, const Json::string_t& literal) { return number(literal); }
  bool string(Json::string_t& s) {
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::move(s);
    return add(std::move(v));
  }
  // nlohmann only produces binary values for its binary formats, never for JSON text.
  bool binary(Json::binary_t&) { return false; }  // not produced by JSON text
  bool start_object(std::size_t) { return open(Value::Kind::Object); }
  // The key is held until the next value or container consumes it through add or open.
  bool key(Json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const Json::exception& ex) {
    error_ = ex.what();
    // nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
    if (!error_.empty() && error_.front() == '[') {
      const auto end = error_.find("] ");
      // Drops everything up to and including the first "] ", leaving only the message text.
      if (end != std::string::npos) error_.erase(0, end + 2);
    }
    return false;
  }

  Value& Root() { return root_; }
  const std::string& ErrorText() const { return error_; }

 private:
  // A container records its own key here because key_ is overwritten by its children's keys before
  // the container closes.
  struct Frame {
    Value::Kind kind;
    std::string key;  // the member name this container goes under in its parent
  };

  bool number(std::string literal) {
    Value v;
    v.kind = Value::Kind::Number;
    v.text = std::move(literal);
    return add(std::move(v));
  }
  // With no open container, the value is the whole document and becomes the root.
  bool add(Value&& v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    const std::size_t depth = frames_.size() - 1;
    if (frames_.back().kind == Value::Kind::Array) {
      elements_[depth].push_back(std::move(v));
    } else {
      members_[depth].emplace_back(std::move(key_), std::move(v));
      // Cleared after the move so the next member starts from a defined empty key.
      key_.clear();
    }
    return true;
  }
  bool open(Value::Kind kind) {
    // Refusing further nesting makes very deep input fail with a message instead of growing these
    // stacks without bound.
    if (frames_.size() >= kMaxDepth) {
      error_ = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    frames_.push_back(Frame{kind, std::move(key_)});
    key_.clear();
    // The scratch lists only ever grow. Once a depth has its lists, later containers at that depth
    // reuse them and their capacity.
    if (elements_.size() < frames_.size()) {
      elements_.resize(frames_.size());
      members_.resize(frames_.size());
    }
    return true;
  }
  bool close() {
    // A close with no open container stops the parse.
    if (frames_.empty()) return false;
    const std::size_t depth = frames_.size() - 1;
    Value v;
    v.kind = frames_.back().kind;
    if (v.kind == Value::Kind::Array) {
      auto& scratch = elements_[depth];
      // The finished container gets exactly the needed capacity. The scratch list is cleared but
      // keeps its buffer for the next sibling at this depth.
      v.elements.reserve(scratch.size());
      for (auto& e : scratch) v.elements.push_back(std::move(e));
      scratch.clear();
    } else {
      auto& scratch = members_[depth];
      v.members.reserve(scratch.size());
      for (auto& m : scratch) v.members.push_back(std::move(m));
      scratch.clear();
    }
    // Restores the key under which this container goes into its parent, then adds it there like
    // any other value.
    key_ = std::move(frames_.back().key);
    frames_.pop_back();
    return add(std::move(v));
  }

  Value root_;
  std::vector<Frame> frames_;
  std::vector<std::vector<Value>> elements_;                         // per depth
  std::vector<std::vector<std::pair<std::string, Value>>> members_;  // per depth
  std::string key_;
  std::string error_;
};

// ---------------------------------------------------------------- decoding

Error CannotDecode(const Value& v, std::string_view into) {
  // For example: "json: cannot decode number 1.5 into int32" or "json: cannot decode string into
  // bool". Only numbers show their literal.
  std::string text = "json: cannot decode ";
  text += KindName(v.kind);
  if (v.kind == Value::Kind::Number) {
    text += ' ';
    text += v.text;
  }
  text += " into ";
  text += into;
  return Error(std::move(text));
}

// Strict integer decoding: the literal must be a plain integer (no fraction,
// no exponent), within the target's range, and not negative for unsigned.
template <class I>
Error DecodeInteger(const Value& v, I& out, std::string_view name) {
  // A null succeeds and leaves out unchanged, as in every Decode here.
  if (v.IsNull()) return {};
  if (v.kind != Value::Kind::Number) return CannotDecode(v, name);
  const std::string& t = v.text;
  std::size_t i = (!t.empty() && t[0] == '-') ? 1 : 0;
  if (i == t.size()) return CannotDecode(v, name);
  // Any minus sign fails for an unsigned target, even "-0".
  if (i == 1 && std::is_unsigned_v<I>) return CannotDecode(v, name);
  for (std::size_t k = i; k < t.size(); ++k) {
    // Only digits may follow the sign, so "1.0" and "1e2" are refused even though their values are
    // whole numbers.
    if (t[k] < '0' || t[k] > '9') return CannotDecode(v, name);
  }
  I tmp{};
  const auto res = std::from_chars(t.data(), t.data() + t.size(), tmp);
  // A value outside the target's range fails here. For example, "300" into uint8 makes from_chars
  // report result_out_of_range.
  if (res.ec != std::errc{} || res.ptr != t.data() + t.size()) return CannotDecode(v, name);
  out = tmp;
  return {};
}

// Whether a number literal that does not fit a float lies above its range
// (true) or below it (false), from the decimal exponent of its first non-zero
// digit.
bool LiteralTooLarge(std::string_view t) {
  // Computes the decimal exponent of the first non-zero digit. For "123.4e5" that is 2 + 5 = 7,
  // which is above the range. For "0.0001e-40" it is -4 - 40 = -44, which is below it.
  std::size_t k = (!t.empty() && t[0] == '-') ? 1 : 0;
  long long intDigits = 0;
  long long fracDigits = 0;
  long long firstInt = -1;   // index of the first non-zero digit in the integer part
  long long firstFrac = -1;  // its position in the fraction (1 = first place)
  bool frac = false;
  for (; k < t.size() && t[k] != 'e' && t[k] != 'E'; ++k) {
    const char c = t[k];
    if (c == '.') {
      frac = true;
      continue;
    }
    if (frac) {
      ++fracDigits;
      // The first non-zero digit of the fraction only counts when the integer part had none.
      if (c != '0' && firstInt < 0 && firstFrac < 0) firstFrac = fracDigits;
    } else {
      if (c != '0' && firstInt < 0) firstInt = intDigits;
      ++intDigits;
    }
  }
  if (firstInt < 0 && firstFrac < 0) return false;  // zero
  long long magnitude = firstInt >= 0 ? intDigits - 1 - firstInt : -firstFrac;
  if (k < t.size()) {  // exponent part, saturated
    ++k;
    bool neg = false;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) neg = t[k++] == '-';
    long long e = 0;
    for (; k < t.size() && t[k] >= '0' && t[k] <= '9'; ++k) {
      // Digits beyond the saturation point are ignored, so a huge exponent cannot overflow the
      // sum.
      if (e < 1000000000LL) e = e * 10 + (t[k] - '0');
    }
    magnitude += neg ? -e : e;
  }
  // This is only reached for literals that from_chars found out of range. Such literals lie far
  // from magnitude zero, so the sign of the magnitude decides the direction.
  return magnitude > 0;
}

// Parses a JSON number literal at a float width as a correctly rounded
// conversion does: above the range fails, below it gives (signed) zero.
template <class F>
Error DecodeFloat(const Value& v, F& out, std::string_view name) {
  if (v.IsNull()) return {};
  // The literal check limits input to JSON numbers. from_chars in general format would also accept
  // words such as "inf" or "nan".
  if (v.kind != Value::Kind::Number || !IsNumberLiteral(v.text)) return CannotDecode(v, name);
  const std::string& t = v.text;
  F tmp{};
  const auto res = std::from_chars(t.data(), t.data() + t.size(), tmp, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    if (LiteralTooLarge(t)) return CannotDecode(v, name);
    // For example, 1e-50 into float32 gives 0, and -1e-50 gives -0.
    tmp = t[0] == '-' ? -F(0) : F(0);
  } else if (res.ec != std::errc{} || res.ptr != t.data() + t.size() || !std::isfinite(tmp)) {
    return CannotDecode(v, name);
  }
  out = tmp;
  return {};
}

}  // namespace

// ---------------------------------------------------------------- numbers

std::string FormatFloat32(float v) { return JsSpelling(v); }
std::string FormatFloat64(double v) { return JsSpelling(v); }
std::string FormatGo32(float v) { return GoSpelling(v); }
std::string FormatGo64(double v) { return GoSpelling(v); }

// ---------------------------------------------------------------- writing

void Writer::fail(std::string text) {
  // Only the first failure is kept. Later ones are usually results of it.
  if (failure_.empty()) failure_ = std::move(text);
}

// A value right after Key already has its comma and line break from Key. Inside a container, the
// value gets a comma unless it is the first element, marks the container as non-empty, and starts
// a new line at the container's indent.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (hasElement_.empty()) return;  // the top-level value
  if (hasElement_.back()) out_.push_back(',');
  hasElement_.back() = true;
  newline();
}

void Writer::newline() {
  if (!indent_) return;
  out_.push_back('\n');
  // Writes one tab per open container.
  out_.append(hasElement_.size(), '\t');
}

void Writer::BeginObject() {
  beforeValue();
  out_.push_back('{');
  // The new container has no element yet, so its first value gets no comma.
  hasElement_.push_back(false);
}

void Writer::EndObject() {
  // Closing with no open container, or right after a key whose value is missing, is recorded as a
  // failure and writes nothing.
  if (hasElement_.empty() || afterKey_) {
    fail("json: unbalanced object");
    return;
  }
  const bool had = hasElement_.back();
  hasElement_.pop_back();
  // An empty object closes as "{}" on the same line. Otherwise the brace goes on its own line at
  // the parent's indent, since the stack was popped first.
  if (had) newline();
  out_.push_back('}');
}

void Writer::BeginArray() {
  beforeValue();
  out_.push_back('[');
  hasElement_.push_back(false);
}

void Writer::EndArray() {
  if (hasElement_.empty() || afterKey_) {
    fail("json: unbalanced array");
    return;
  }
  const bool had = hasElement_.back();
  hasElement_.pop_back();
  if (had) newline();
  out_.push_back(']');
}

void Writer::Key(std::string_view key) {
  if (hasElement_.empty() || afterKey_) {
    fail("json: key outside an object");
    return;
  }
  // Key writes its own comma and line break. afterKey_ then makes the following value skip them.
  if (hasElement_.back()) out_.push_back(',');
  hasElement_.back() = true;
  newline();
  AppendQuoted(out_, key);
  out_.push_back(':');
  if (indent_) out_.push_back(' ');
  afterKey_ = true;
}

void Writer::String(std::string_view s) {
  beforeValue();
  AppendQuoted(out_, s);
}

void Writer::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Null() {
  beforeValue();
  out_ += "null";
}

void Writer::Int(std::int64_t v) {
  beforeValue();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Uint(std::uint64_t v) {
  beforeValue();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

// A non-finite number cannot be written as JSON. The message shows it in the message spelling,
// e.g. "json: unsupported value: +Inf", and a null keeps the document's shape, though Finish will
// fail.
void Writer::Float32(float v) {
  if (!std::isfinite(v)) {
    fail("json: unsupported value: " + FormatGo32(v));
    Null();
    return;
  }
  beforeValue();
  AppendJs(out_, v);
}

void Writer::Float64(double v) {
  if (!std::isfinite(v)) {
    fail("json: unsupported value: " + FormatGo64(v));
    Null();
    return;
  }
  beforeValue();
  AppendJs(out_, v);
}

// Writes the literal exactly as given, once it is shown to be a JSON number. WriteValue uses this
// to keep parsed numbers unchanged.
void Writer::number(std::string_view literal) {
  if (!IsNumberLiteral(literal)) {
    fail("json: invalid number literal " + std::string(literal));
    Null();
    return;
  }
  beforeValue();
  out_ += literal;
}

// nlohmann's accept checks the text before AppendReformatted, which relies on it being well
// formed, lays it out at the current depth.
void Writer::Raw(std::string_view json) {
  if (!nlohmann::json::accept(json)) {
    fail("json: invalid raw value");
    Null();
    return;
  }
  beforeValue();
  AppendReformatted(out_, json, indent_, hasElement_.size());
}

// The text is not checked here. Without indenting it is appended byte for byte, so it must already
// be compact, escaped JSON.
void Writer::Encoded(std::string_view json) {
  beforeValue();
  if (indent_) {
    AppendReformatted(out_, json, indent_, hasElement_.size());
    return;
  }
  // Room for what usually follows a large part, so that the rest of the
  // document does not move it again (every rack's entry after every
  // channel's: about a sixteenth).
  constexpr std::size_t kRoomAfter = 16 * 1024;
  if (out_.capacity() < out_.size() + json.size()) {
    // For example, a 1 MiB part reserves max(16 KiB, 64 KiB) = 64 KiB beyond itself.
    out_.reserve(out_.size() + json.size() + std::max(kRoomAfter, json.size() / 16));
  }
  out_.append(json);
}

void Writer::Base64(const std::vector<std::uint8_t>& bytes) {
  beforeValue();
  out_.push_back('"');
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, which are written as four 6-bit alphabet indexes.
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out_.push_back(kBase64[(n >> 18) & 63]);
    out_.push_back(kBase64[(n >> 12) & 63]);
    out_.push_back(kBase64[(n >> 6) & 63]);
    out_.push_back(kBase64[n & 63]);
  }
  // One or two leftover bytes give two or three characters, padded with '=' to four. Five bytes
  // therefore give 8 characters, ending in one '='.
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
    out_.push_back(kBase64[(n >> 18) & 63]);
    out_.push_back(kBase64[(n >> 12) & 63]);
    out_.push_back(rest == 2 ? kBase64[(n >> 6) & 63] : '=');
    out_.push_back('=');
  }
  out_.push_back('"');
}

// A recorded failure is reported before incompleteness. An open container or a key with no value
// makes the document incomplete.
Result<std::string> Writer::Finish() const& {
  if (!failure_.empty()) return Error(failure_);
  if (!hasElement_.empty() || afterKey_) return Error("json: incomplete document");
  return out_;
}

// Same checks as the lvalue overload, but the buffer is moved out instead of copied.
Result<std::string> Writer::Finish() && {
  if (!failure_.empty()) return Error(failure_);
  if (!hasElement_.empty() || afterKey_) return Error("json: incomplete document");
  return std::move(out_);
}

std::string MapKeyText(const std::string& k) { return k; }

// ---------------------------------------------------------------- reading

const Value* Value::Find(std::string_view name) const {
  // Searches from the last member backwards, so with duplicate names the last one wins. Names
  // match only at equal length and ignore case for ASCII letters only: members "id" and "ID" both
  // match "Id", and the "ID" that comes later is returned.
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    const std::string& k = it->first;
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) same = lower(k[i]) == lower(name[i]);
    if (same) return &it->second;
  }
  return nullptr;
}

namespace {

// whole is nlohmann's strict flag. When it is false, text after the first complete value is
// ignored instead of failing, which is how ParseFirst reads only a leading document.
Result<Value> ParseText(std::string_view text, bool whole) {
  // Texts that are not well-formed UTF-8 read with U+FFFD in place of the
  // bad bytes rather than failing the whole document.
  std::string repaired;
  if (!ValidUtf8(text)) {
    repaired = RepairUtf8(text);
    text = repaired;
  }
  TreeBuilder builder;
  bool ok = false;
  // An exception thrown during parsing is returned as the cause of the error instead of
  // propagating to the caller.
  try {
    ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, whole);
  } catch (const std::exception& ex) {
    return Error("json: invalid document", Error(ex.what()));
  }
  if (!ok) {
    // Uses the builder's message when it recorded one. Otherwise the cause is the plain text
    // "parse failed".
    return Error("json: invalid document", Error(builder.ErrorText().empty() ? "parse failed" : builder.ErrorText()));
  }
  return std::move(builder.Root());
}

}  // namespace

Result<Value> Parse(std::string_view text) { return ParseText(text, true); }

Result<Value> ParseFirst(std::string_view text) { return ParseText(text, false); }

// Writes a Value tree back out through the writer. Members go out in stored order, duplicates
// included, and numbers keep their literal text by going through number.
void WriteValue(Writer& w, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      w.Null();
      break;
    case Value::Kind::Bool:
      w.Bool(v.boolean);
      break;
    case Value::Kind::Number:
      w.number(v.text);
      break;
    case Value::Kind::String:
      w.String(v.text);
      break;
    case Value::Kind::Array:
      w.BeginArray();
      for (const auto& e : v.elements) WriteValue(w, e);
      w.EndArray();
      break;
    case Value::Kind::Object:
      w.BeginObject();
      for (const auto& [k, m] : v.members) {
        w.Key(k);
        WriteValue(w, m);
      }
      w.EndObject();
      break;
  }
}

std::string_view KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Number:
      return "number";
    case Value::Kind::String:
      return "string";
    case Value::Kind::Array:
      return "array";
    case Value::Kind::Object:
      return "object";
  }
  // Reached only for a kind outside the enumerators listed above.
  return "value";
}

Error Decode(const Value& v, std::string& out) {
  if (v.IsNull()) return {};
  if (v.kind != Value::Kind::String) return CannotDecode(v, "string");
  out = v.text;
  return {};
}

Error Decode(const Value& v, bool& out) {
  if (v.IsNull()) return {};
  if (v.kind != Value::Kind::Bool) return CannotDecode(v, "bool");
  out = v.boolean;
  return {};
}

Error Decode(const Value& v, float& out) { return DecodeFloat(v, out, "float32"); }
Error Decode(const Value& v, double& out) { return DecodeFloat(v, out, "float64"); }
Error Decode(const Value& v, std::int8_t& out) { return DecodeInteger(v, out, "int8"); }
Error Decode(const Value& v, std::int16_t& out) { return DecodeInteger(v, out, "int16"); }
Error Decode(const Value& v, std::int32_t& out) { return DecodeInteger(v, out, "int32"); }
Error Decode(const Value& v, std::int64_t& out) { return DecodeInteger(v, out, "int64"); }
Error Decode(const Value& v, std::uint8_t& out) { return DecodeInteger(v, out, "uint8"); }
Error Decode(const Value& v, std::uint16_t& out) { return DecodeInteger(v, out, "uint16"); }
Error Decode(const Value& v, std::uint32_t& out) { return DecodeInteger(v, out, "uint32"); }
Error Decode(const Value& v, std::uint64_t& out) { return DecodeInteger(v, out, "uint64"); }

Error DecodeBase64(const Value& v, std::vector<std::uint8_t>& out) {
  if (v.IsNull()) return {};
  if (v.kind != Value::Kind::String) return CannotDecode(v, "byte array");
  // The same error is returned for every kind of bad input, including the wrong character,
  // misplaced '=' and a short final group.
  const Error bad("json: invalid base64 data");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(v.text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int have = 0;     // sextets in `acc`
  int padding = 0;  // '=' seen
  for (const char c : v.text) {
    // Line breaks are skipped, so line-wrapped base64 decodes.
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // An '=' is allowed only after at least two sextets of a group, and at most two are allowed.
      // Any data character after an '=' fails below.
      if (have < 2 || ++padding > 2) return bad;
      continue;
    }
    const int idx = Base64Index(c);
    if (idx < 0 || padding > 0) return bad;
    acc = (acc << 6) | static_cast<std::uint32_t>(idx);
    if (++have == 4) {
      bytes.push_back(static_cast<std::uint8_t>(acc >> 16));
      bytes.push_back(static_cast<std::uint8_t>(acc >> 8));
      bytes.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
      have = 0;
    }
  }
  // One leftover sextet cannot form a byte, and the sextets plus the '=' signs must complete a
  // group of four, so unpadded input such as "TQ" fails.
  if (have == 1 || (have > 0 && have + padding != 4) || (have == 0 && padding > 0)) return bad;
  if (have == 2) {
    // Two sextets hold 12 bits, and the top 8 are the byte. For "TQ==", acc is 19*64 + 16 = 1232,
    // and 1232 >> 4 = 0x4D.
    bytes.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else if (have == 3) {
    // Three sextets hold 18 bits, of which the top 16 are the two bytes.
    bytes.push_back(static_cast<std::uint8_t>(acc >> 10));
    bytes.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  // out is replaced only when the whole text decoded.
  out = std::move(bytes);
  return {};
}

Error DecodeMapKey(const std::string& key, std::string& out) {
  out = key;
  return {};
}

// A null gives a reader with neither an object nor an error. A non-object records the decode
// error, e.g. "json: cannot decode array into object" when what is empty.
ObjectReader::ObjectReader(const Value& v, std::string_view what) {
  if (v.IsNull()) return;
  if (!v.IsObject()) {
    err_ = CannotDecode(v, what.empty() ? std::string_view("object") : what);
    return;
  }
  obj_ = &v;
}

}  // namespace helpers::json
