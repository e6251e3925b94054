#include "web/UploadCost.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace web {

namespace {

bool IsBlank(unsigned char b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }
bool IsDigit(unsigned char b) { return b >= '0' && b <= '9'; }

int HexValue(unsigned char b) {
  if (IsDigit(b)) return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

// The bytes of one byte of the run once the reader's error message quotes it
// (a control character as "<U+000A>") and the reply writes that as a JSON
// string ("<" and ">" as "\u003c" and "\u003e").
std::uint64_t QuotedBytes(unsigned char b) {
  if (b < 0x20) return 18;
  if (b == '<' || b == '>' || b == '&') return 6;
  if (b == '"' || b == '\\') return 2;
  if (b >= 0x80) return 3;
  return 1;
}

std::uint64_t Room(std::uint64_t n) { return n == 0 ? 0 : std::bit_ceil(n); }

constexpr char kTrue[] = "true";
constexpr char kFalse[] = "false";
constexpr char kNull[] = "null";

}  // namespace

JsonTally::JsonTally() {
  kinds_.reserve(64);
  children_.reserve(64);
}

void JsonTally::Feed(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // A run of blanks between tokens (a padded file is mostly that) only
    // lengthens the lexer's record.
    if (bytes[i] == ' ' && need_ == 0 && blanksSkipped()) {
      const std::size_t end = std::min(bytes.find_first_not_of(' ', i), bytes.size());
      const std::uint64_t k = end - i;
      n_.bytes += k;
      run_ += k;
      quote_ += k;
      n_.longestRun = std::max(n_.longestRun, run_);
      i = end;
      continue;
    }
    const auto b = static_cast<unsigned char>(bytes[i++]);
    ++n_.bytes;
    if (b >= 0x80) ++n_.highBytes;
    utf8(b);
    step(b);
  }
}

bool JsonTally::blanksSkipped() const {
  switch (state_) {
    case State::Value:
    case State::FirstValue:
    case State::Key:
    case State::FirstKey:
    case State::Colon:
    case State::Next:
    case State::Done:
      return true;
    default:
      return false;
  }
}

// Whether the bytes are well-formed UTF-8, as the reader's repair judges
// them (no overlong forms, no surrogates, nothing above U+10FFFF).
void JsonTally::utf8(unsigned char b) {
  if (need_ > 0) {
    if (b >= lo_ && b <= hi_) {
      --need_;
      lo_ = 0x80;
      hi_ = 0xBF;
      return;
    }
    n_.badUtf8 = true;
    need_ = 0;
    lo_ = 0x80;
    hi_ = 0xBF;
  }
  if (b < 0x80) return;
  if (b >= 0xC2 && b <= 0xDF) {
    need_ = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need_ = 2;
    if (b == 0xE0) lo_ = 0xA0;
    if (b == 0xED) hi_ = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need_ = 3;
    if (b == 0xF0) lo_ = 0x90;
    if (b == 0xF4) hi_ = 0x8F;
  } else {
    n_.badUtf8 = true;
  }
}

void JsonTally::fail() {
  n_.errorQuoteBytes = quote_;
  state_ = State::Failed;
}

void JsonTally::addChild() {
  if (children_.empty()) return;
  const std::size_t d = children_.size() - 1;
  const std::uint64_t c = ++children_[d];
  if (c > widest_[2 * d + (kinds_[d] == 'o' ? 0 : 1)]) widest_[2 * d + (kinds_[d] == 'o' ? 0 : 1)] = c;
}

void JsonTally::open(bool object) {
  if (kinds_.size() >= kJsonMaxDepth) {
    state_ = State::Stopped;
    return;
  }
  ++n_.values;
  if (object) ++n_.objects;
  addChild();
  kinds_.push_back(object ? 'o' : 'a');
  children_.push_back(0);
  if (widest_.size() < 2 * children_.size()) widest_.resize(2 * children_.size(), 0);
  state_ = object ? State::FirstKey : State::FirstValue;
}

void JsonTally::close() {
  n_.largestContainer = std::max(n_.largestContainer, children_.back());
  kinds_.pop_back();
  children_.pop_back();
  state_ = kinds_.empty() ? State::Done : State::Next;
}

void JsonTally::valueDone() { state_ = kinds_.empty() ? State::Done : State::Next; }

void JsonTally::endToken(bool number) {
  n_.stringBytes += number ? 0 : token_;
  if (token_ > kInlineToken) {
    ++(number ? n_.longNumbers : n_.longStrings);
    (number ? n_.longNumberBytes : n_.longStringBytes) += token_;
  }
  n_.longestToken = std::max(n_.longestToken, token_);
  if (number) n_.longestNumber = std::max(n_.longestNumber, token_);
  if (!number && key_) n_.longestName = std::max(n_.longestName, token_);
}

// A value begins with `b` (white space already skipped); false when no value
// can begin so.
bool JsonTally::startValue(unsigned char b) {
  switch (b) {
    case '{':
      open(true);
      return true;
    case '[':
      open(false);
      return true;
    case '"':
      ++n_.values;
      addChild();
      key_ = false;
      token_ = 0;
      state_ = State::String;
      return true;
    case 't':
    case 'f':
    case 'n':
      ++n_.values;
      addChild();
      literal_ = b == 't' ? kTrue : b == 'f' ? kFalse : kNull;
      literalAt_ = 1;
      state_ = State::Literal;
      return true;
    default:
      break;
  }
  if (b == '-' || IsDigit(b)) {
    ++n_.values;
    addChild();
    token_ = 1;
    num_ = b == '-' ? Num::Minus : b == '0' ? Num::Zero : Num::Int;
    state_ = State::Number;
    return true;
  }
  return false;
}

void JsonTally::step(unsigned char b) {
  if (state_ == State::Failed || state_ == State::Stopped || state_ == State::Ended) return;
  // The reader's own record of what it read since the last string or number
  // began, which its error messages quote.
  const bool valueSpot = state_ == State::Start || state_ == State::Value || state_ == State::FirstValue;
  const bool keySpot = state_ == State::Key || state_ == State::FirstKey;
  if ((b == '"' && (valueSpot || keySpot)) || ((b == '-' || IsDigit(b)) && valueSpot)) {
    run_ = 0;
    compactRun_ = 0;
    quote_ = 0;
  }
  ++run_;
  quote_ += QuotedBytes(b);
  n_.longestRun = std::max(n_.longestRun, run_);
  const bool inString = state_ == State::String || state_ == State::Escape || state_ == State::Hex ||
                        state_ == State::SurrogateBackslash || state_ == State::SurrogateU;
  const bool dropped = !inString && (IsBlank(b) || state_ == State::Bom || (state_ == State::Start && b == 0xEF));
  if (!dropped) {
    ++compactRun_;
    ++n_.compactBytes;
    n_.longestCompactRun = std::max(n_.longestCompactRun, compactRun_);
  }
  dispatch(b);
}

void JsonTally::dispatch(unsigned char b) {
  switch (state_) {
    case State::Start:
      if (b == 0xEF) {
        bomAt_ = 1;
        state_ = State::Bom;
        return;
      }
      state_ = State::Value;
      [[fallthrough]];
    case State::Value:
    case State::FirstValue:
      if (IsBlank(b)) return;
      if (b == ']' && state_ == State::FirstValue) return close();
      if (!startValue(b)) fail();
      return;
    case State::Bom:
      if (b != (bomAt_ == 1 ? 0xBB : 0xBF)) return fail();
      if (++bomAt_ == 3) state_ = State::Value;
      return;
    case State::FirstKey:
    case State::Key:
      if (IsBlank(b)) return;
      if (b == '}' && state_ == State::FirstKey) return close();
      if (b != '"') return fail();
      key_ = true;
      token_ = 0;
      state_ = State::String;
      return;
    case State::Colon:
      if (IsBlank(b)) return;
      if (b != ':') return fail();
      state_ = State::Value;
      return;
    case State::Next:
      if (IsBlank(b)) return;
      if (b == ',') {
        state_ = kinds_.back() == 'o' ? State::Key : State::Value;
        return;
      }
      if (b == (kinds_.back() == 'o' ? '}' : ']')) return close();
      return fail();
    case State::Done:
      if (IsBlank(b)) return;
      if (b == 0) {
        // The reader takes a NUL byte between tokens for the end of its
        // input: what follows is never read.
        --n_.compactBytes;
        state_ = State::Ended;
        return;
      }
      return fail();
    case State::String:
      if (b == '"') {
        endToken(false);
        if (key_) {
          state_ = State::Colon;
        } else {
          valueDone();
        }
        return;
      }
      ++token_;
      if (b < 0x20) return fail();
      if (b == '\\') state_ = State::Escape;
      return;
    case State::Escape:
      ++token_;
      if (b == 'u') {
        hexDigits_ = 0;
        unit_ = 0;
        state_ = State::Hex;
        return;
      }
      if (b == 0 || std::strchr("\"\\/bfnrt", b) == nullptr) return fail();
      state_ = State::String;
      return;
    case State::Hex: {
      ++token_;
      const int v = HexValue(b);
      if (v < 0) return fail();
      unit_ = unit_ * 16 + static_cast<unsigned>(v);
      if (++hexDigits_ < 4) return;
      const bool high = unit_ >= 0xD800 && unit_ <= 0xDBFF;
      const bool low = unit_ >= 0xDC00 && unit_ <= 0xDFFF;
      if (pendingLow_ != low) return fail();
      pendingLow_ = false;
      state_ = State::String;
      if (high) {
        pendingLow_ = true;
        state_ = State::SurrogateBackslash;
      }
      return;
    }
    case State::SurrogateBackslash:
      ++token_;
      if (b != '\\') return fail();
      state_ = State::SurrogateU;
      return;
    case State::SurrogateU:
      ++token_;
      if (b != 'u') return fail();
      hexDigits_ = 0;
      unit_ = 0;
      state_ = State::Hex;
      return;
    case State::Number:
      if (numberByte(b)) {
        ++token_;
        return;
      }
      if (num_ == Num::Minus || num_ == Num::Dot || num_ == Num::Exp || num_ == Num::ExpSign) return fail();
      // The number ended before this byte, which is read afresh.
      endToken(true);
      valueDone();
      return dispatch(b);
    case State::Literal:
      if (b != static_cast<unsigned char>(literal_[literalAt_])) return fail();
      if (literal_[++literalAt_] == '\0') valueDone();
      return;
    case State::Ended:
    case State::Failed:
    case State::Stopped:
      return;
  }
}

// One more byte of the number being read; false when it cannot continue it.
bool JsonTally::numberByte(unsigned char b) {
  const bool digit = IsDigit(b);
  const bool exp = b == 'e' || b == 'E';
  switch (num_) {
    case Num::Minus:
      if (!digit) return false;
      num_ = b == '0' ? Num::Zero : Num::Int;
      return true;
    case Num::Zero:
    case Num::Int:
      if (digit && num_ == Num::Int) return true;
      if (b == '.') {
        num_ = Num::Dot;
        return true;
      }
      if (exp) num_ = Num::Exp;
      return exp;
    case Num::Dot:
      if (digit) num_ = Num::Frac;
      return digit;
    case Num::Frac:
      if (exp) num_ = Num::Exp;
      return digit || exp;
    case Num::Exp:
      if (b == '+' || b == '-') {
        num_ = Num::ExpSign;
        return true;
      }
      [[fallthrough]];
    case Num::ExpSign:
      if (digit) num_ = Num::ExpDigits;
      return digit;
    case Num::ExpDigits:
      return digit;
  }
  return false;
}

JsonCount JsonTally::Finish() {
  if (need_ > 0) n_.badUtf8 = true;
  if (state_ == State::Number &&
      (num_ == Num::Zero || num_ == Num::Int || num_ == Num::Frac || num_ == Num::ExpDigits)) {
    endToken(true);
    valueDone();
  }
  // What the reader builds when it stops at a syntax error is freed before
  // anything else is built; the count stays an upper bound.
  n_.wellFormed = state_ == State::Done || state_ == State::Ended;
  if (!n_.wellFormed && state_ != State::Failed && state_ != State::Stopped) fail();  // the input ended early
  // Containers still open when the reader stops held their children too.
  for (std::uint64_t c : children_) n_.largestContainer = std::max(n_.largestContainer, c);
  for (std::uint64_t w : widest_) n_.scratchSlots += Room(w);
  return n_;
}

void TableCount::Feed(std::string_view piece) {
  bytes += piece.size();
  lines += static_cast<std::uint64_t>(std::count(piece.begin(), piece.end(), '\n'));
}

namespace {

// Heap bytes per value of the JSON reader's tree (a value and its name, in
// its container's block), and per slot of the tree builder's scratch lists.
constexpr std::uint64_t kTreeValueBytes = 128;
constexpr std::uint64_t kScratchSlotBytes = 120;
// A block of the heap beyond its bytes (its header, rounding).
constexpr std::uint64_t kBlockBytes = 32;
// The camera map's entry per member.
constexpr std::uint64_t kMapEntryBytes = 64;
// The settings import: a decoded record per object (a channel's, in its
// map, is the largest that repeats), an entry per value (a map's node, a
// list's element), the records that appear once; and the document it
// writes, per value (indentation, name and number), besides six bytes per
// byte of its strings (escapes).
constexpr std::uint64_t kRecordBytes = 320;
constexpr std::uint64_t kEntryBytes = 64;
constexpr std::uint64_t kSingleRecordsBytes = 16 * 1024;
constexpr std::uint64_t kWrittenValueBytes = 64;
// What parsing any document holds besides (the reader, its stacks).
constexpr std::uint64_t kParseBaseBytes = 256 * 1024;
// A calibration table: two lists of doubles per row, grown by doubling.
constexpr std::uint64_t kTableRowBytes = 48;
constexpr std::uint64_t kTableBaseBytes = 1024 * 1024;

}  // namespace

std::uint64_t JsonCharge(const JsonCount& n, JsonUse use) {
  const std::uint64_t text = (n.wellFormed ? n.compactBytes : n.bytes) + kBlockBytes;
  // A copy with each bad byte as U+FFFD, grown by doubling past its first room.
  const std::uint64_t repair = n.badUtf8 ? 3 * (text + 2 * n.highBytes) : 0;
  // The tree as built: each value in its container's block, and each long
  // string in the room its token buffer grew to (up to twice its length),
  // each long number copied.
  const std::uint64_t tree = kTreeValueBytes * n.values + 2 * n.longStringBytes + kBlockBytes * n.longStrings +
                             n.longNumberBytes + kBlockBytes * n.longNumbers;
  // While it is built: the scratch lists (one of them just growing), the
  // lexer's room for the longest number and the token being read (which may
  // just be growing), and its record of the bytes since the last token.
  const std::uint64_t building = kScratchSlotBytes * n.scratchSlots + kScratchSlotBytes / 2 * Room(n.largestContainer) +
                                 2 * n.longestNumber + n.longestToken +
                                 3 * (n.wellFormed ? n.longestCompactRun : n.longestRun);
  // The error's text, built and copied a few times, and written into the
  // reply: a syntax error quotes the lexer's record; a document that does
  // not decode, the name or the number it failed on (a map's key, an
  // integer out of range), each byte up to six once escaped.
  const std::uint64_t error =
      n.wellFormed ? 36 * std::max(n.longestName, n.longestNumber) + 4096 : 9 * (n.errorQuoteBytes + 256);
  const std::uint64_t parse = repair + tree + building + error;
  switch (use) {
    case JsonUse::CameraMap:
      // The map is decoded once the reader's scratch is gone.
      return text + kParseBaseBytes + std::max(parse, tree + error + kMapEntryBytes * n.values);
    case JsonUse::SettingsImport: {
      // The records are decoded from the tree; the tree goes before the
      // document is written from them, its text grown by doubling.
      const std::uint64_t records = kRecordBytes * n.objects + kEntryBytes * n.values + n.stringBytes +
                                    kBlockBytes * n.longStrings + kSingleRecordsBytes;
      const std::uint64_t written = 3 * (kWrittenValueBytes * n.values + 6 * n.stringBytes);
      return text + kParseBaseBytes + std::max({parse, tree + records + error, records + written});
    }
  }
  return text + kParseBaseBytes + parse;
}

std::uint64_t TableCharge(const TableCount& n) {
  return n.bytes + kBlockBytes + kTableRowBytes * n.lines + kTableBaseBytes;
}

helpers::Result<std::string> ReadCompactJson(int fd, std::uint64_t size) {
  std::string out;
  out.reserve(size);
  char buf[65536];
  off_t off = 0;
  bool inString = false;
  bool escape = false;
  bool ended = false;
  while (!ended) {
    const ssize_t got = ::pread(fd, buf, sizeof buf, off);
    if (got < 0) {
      if (errno == EINTR) continue;
      return helpers::Error("read upload", helpers::Error(std::strerror(errno)));
    }
    if (got == 0) break;
    std::size_t i = 0;
    // A byte order mark is one only at the very start.
    if (off == 0 && got >= 3 && std::memcmp(buf, "\xEF\xBB\xBF", 3) == 0) i = 3;
    off += got;
    for (; i < static_cast<std::size_t>(got) && !ended; ++i) {
      const auto b = static_cast<unsigned char>(buf[i]);
      if (inString) {
        out.push_back(static_cast<char>(b));
        if (escape) {
          escape = false;
        } else if (b == '\\') {
          escape = true;
        } else if (b == '"') {
          inString = false;
        }
      } else if (b == 0) {
        ended = true;  // the reader's end of input
      } else if (!IsBlank(b)) {
        out.push_back(static_cast<char>(b));
        inString = b == '"';
      }
    }
  }
  if (out.size() != size) return helpers::Error("upload changed while it was read");
  return out;
}

}  // namespace web
