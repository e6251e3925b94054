#include "web/UploadCost.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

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

// The room of the reader's token buffer, a std::string grown a byte at a
// time from `room` until it holds `length` bytes: doubled each time it is full.
std::uint64_t Grown(std::uint64_t room, std::uint64_t length) {
  while (room < length) room *= 2;
  return room;
}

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
      quoteRaw_ += k;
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
  n_.errorQuoteRaw = quoteRaw_;
  // A whole structural token out of place: the reader's message names it
  // and quotes nothing (its handler still gets the record, unescaped).
  const bool between = state_ == State::Value || state_ == State::FirstValue || state_ == State::Key ||
                       state_ == State::FirstKey || state_ == State::Colon || state_ == State::Next ||
                       state_ == State::Done;
  n_.errorQuoted = !(between && lastByte_ != 0 && std::strchr("{}[],:", lastByte_) != nullptr);
  state_ = State::Failed;
}

void JsonTally::addChild() {
  if (children_.empty()) return;
  const std::size_t d = children_.size() - 1;
  const bool object = kinds_[d] == 'o';
  ++(object ? n_.members : n_.elements);
  const std::uint64_t c = ++children_[d];
  std::uint64_t& widest = widest_[2 * d + (object ? 0 : 1)];
  widest = std::max(widest, c);
}

void JsonTally::open(bool object) {
  if (kinds_.size() >= kJsonMaxDepth) {
    state_ = State::Stopped;
    return;
  }
  ++n_.values;
  if (object) ++n_.objects;
  kinds_.push_back(object ? 'o' : 'a');
  children_.push_back(0);
  n_.depth = std::max<std::uint64_t>(n_.depth, kinds_.size());
  if (widest_.size() < 2 * children_.size()) widest_.resize(2 * children_.size(), 0);
  state_ = object ? State::FirstKey : State::FirstValue;
}

void JsonTally::close() {
  kinds_.pop_back();
  children_.pop_back();
  // The builder hands a container to its parent once it is complete.
  addChild();
  state_ = kinds_.empty() ? State::Done : State::Next;
}

void JsonTally::valueDone() { state_ = kinds_.empty() ? State::Done : State::Next; }

void JsonTally::endToken(bool number) {
  n_.stringBytes += number ? 0 : token_;
  if (number) {
    ++n_.numbers;
    n_.numberBytes += token_;
  }
  if (token_ > kInlineToken) {
    ++(number ? n_.longNumbers : n_.longStrings);
    (number ? n_.longNumberBytes : n_.longStringBytes) += token_;
  }
  n_.longestToken = std::max(n_.longestToken, token_);
  if (number) n_.longestNumber = std::max(n_.longestNumber, token_);
  if (!number && key_) n_.longestName = std::max(n_.longestName, token_);
  // The reader's token buffer keeps its room from token to token, until a
  // string (a name or a value) takes it over into the tree.
  bufferRoom_ = Grown(bufferRoom_, number ? token_ : decoded_);
  if (!number) {
    if (bufferRoom_ > kInlineToken) {
      n_.stringRoom += bufferRoom_ + 1;
      ++n_.heapStrings;
    }
    bufferRoom_ = kInlineToken;
  }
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
      decoded_ = 0;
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
    digits_.clear();
    digitsBeyond_ = false;
    intDigits_ = 0;
    fracZeros_ = 0;
    exponent_ = 0;
    exponentNegative_ = false;
    if (b != '-') numberDigit(b, false);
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
    quoteRaw_ = 0;
  }
  ++run_;
  quote_ += QuotedBytes(b);
  quoteRaw_ += b < 0x20 ? 8 : 1;
  lastByte_ = b;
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
      decoded_ = 0;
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
      if (b == '\\') {
        state_ = State::Escape;
      } else {
        ++decoded_;
        if (b == '<' || b == '>' || b == '&') ++n_.markupBytes;
      }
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
      ++decoded_;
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
      // What the escape decodes to in UTF-8 (a pair of surrogates to four bytes).
      decoded_ += high ? 4 : low ? 0 : unit_ < 0x80 ? 1 : unit_ < 0x800 ? 2 : 3;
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
      if (overflows()) return fail();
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
// One digit of the number's value (not of its exponent), in its integer
// part or its fraction.
void JsonTally::numberDigit(unsigned char b, bool fraction) {
  const bool significant = !digits_.empty() || b != '0';
  if (!significant) {
    if (fraction) ++fracZeros_;
    return;
  }
  if (!fraction) ++intDigits_;
  if (digits_.size() < kKeptDigits) {
    digits_.push_back(static_cast<char>(b));
  } else if (b != '0') {
    digitsBeyond_ = true;
  }
}

// Whether the number just read is too large for a double: the reader reads
// it as one and refuses it ("number overflow"). Its magnitude is told by the
// place of its first significant digit; at the very edge by reading it.
bool JsonTally::overflows() const {
  if (digits_.empty()) return false;  // zero
  const std::int64_t lead =
      intDigits_ > 0 ? static_cast<std::int64_t>(intDigits_) - 1 : -static_cast<std::int64_t>(fracZeros_) - 1;
  const std::int64_t power = lead + (exponentNegative_ ? -exponent_ : exponent_);
  constexpr std::int64_t kLargest = std::numeric_limits<double>::max_exponent10;  // 308
  if (power != kLargest) return power > kLargest;
  // As many digits as decide how a double rounds, and one more that stands
  // for any further ones that are not zero.
  std::string text = digits_.substr(0, 1) + "." + digits_.substr(1) + (digitsBeyond_ ? "1" : "") + "e308";
  return !std::isfinite(std::strtod(text.c_str(), nullptr));
}

bool JsonTally::numberByte(unsigned char b) {
  const bool digit = IsDigit(b);
  const bool exp = b == 'e' || b == 'E';
  switch (num_) {
    case Num::Minus:
      if (!digit) return false;
      num_ = b == '0' ? Num::Zero : Num::Int;
      numberDigit(b, false);
      return true;
    case Num::Zero:
    case Num::Int:
      if (digit && num_ == Num::Int) {
        numberDigit(b, false);
        return true;
      }
      if (b == '.') {
        num_ = Num::Dot;
        return true;
      }
      if (exp) num_ = Num::Exp;
      return exp;
    case Num::Dot:
    case Num::Frac:
      if (digit) {
        num_ = Num::Frac;
        numberDigit(b, true);
        return true;
      }
      if (exp && num_ == Num::Frac) {
        num_ = Num::Exp;
        return true;
      }
      return false;
    case Num::Exp:
      if (b == '+' || b == '-') {
        num_ = Num::ExpSign;
        exponentNegative_ = b == '-';
        return true;
      }
      [[fallthrough]];
    case Num::ExpSign:
    case Num::ExpDigits:
      if (!digit) return false;
      num_ = Num::ExpDigits;
      // Far beyond any double's exponent the value no longer matters.
      exponent_ = std::min<std::int64_t>(exponent_ * 10 + (b - '0'), 1'000'000'000);
      return true;
  }
  return false;
}

JsonCount JsonTally::Finish() {
  if (need_ > 0) n_.badUtf8 = true;
  if (state_ == State::Number &&
      (num_ == Num::Zero || num_ == Num::Int || num_ == Num::Frac || num_ == Num::ExpDigits)) {
    endToken(true);
    if (overflows()) {
      fail();
    } else {
      valueDone();
    }
  }
  // What the reader builds when it stops at a syntax error is freed before
  // anything else is built; the count stays an upper bound.
  n_.wellFormed = state_ == State::Done || state_ == State::Ended;
  if (!n_.wellFormed && state_ != State::Failed && state_ != State::Stopped) {
    lastByte_ = 0;
    fail();  // the input ended early
  }
  for (std::size_t d = 0; d < widest_.size(); d += 2) {
    n_.memberSlots += Room(widest_[d]);
    n_.elementSlots += Room(widest_[d + 1]);
  }
  return n_;
}

void TableCount::Feed(std::string_view piece) {
  bytes += piece.size();
  for (std::size_t at = 0; at < piece.size();) {
    const std::size_t end = piece.find('\n', at);
    line_ += (end == std::string_view::npos ? piece.size() : end) - at;
    longestLine = std::max(longestLine, line_);
    if (end == std::string_view::npos) break;
    ++lines;
    line_ = 0;
    at = end + 1;
  }
}

using namespace cost;

std::uint64_t JsonCharge(const JsonCount& n, JsonUse use) {
  const std::uint64_t text = (n.wellFormed ? n.compactBytes : n.bytes) + kBlockBytes;
  // While the tree is built: a copy with each bad byte as U+FFFD, grown by
  // doubling past its first room.
  const std::uint64_t repair = n.badUtf8 ? 3 * (text + 2 * n.highBytes) : 0;
  // The tree: each value in its container's block, each string in the room
  // of the token buffer it took over (longer where bad bytes were repaired
  // to three), each long number copied.
  const std::uint64_t tree = kMemberBytes * n.members + kElementBytes * n.elements + n.stringRoom +
                             kBlockBytes * n.heapStrings + (n.badUtf8 ? 4 * n.highBytes : 0) + n.longNumberBytes +
                             (1 + kBlockBytes) * n.longNumbers;
  // While it is built: the scratch lists of every level, the levels' own
  // room, the lexer's buffer (grown to twice the longest number it kept)
  // and the old room of a token's buffer while it grows, and its record of
  // the bytes since the last token (a list grown by doubling, its old room
  // held while it moves).
  const std::uint64_t run = n.wellFormed ? n.longestCompactRun : n.longestRun;
  const std::uint64_t building = repair + kMemberBytes * n.memberSlots + kElementBytes * n.elementSlots +
                                 kLevelBytes * Room(n.depth) * 3 / 2 + 2 * n.longestNumber + n.longestToken +
                                 Room(run) * 3 / 2;
  if (!n.wellFormed) {
    // The syntax error is made while the reader stands where it stopped:
    // its handler gets the record (a string grown by doubling), and the
    // message quotes it where a token could not be read.
    const std::uint64_t record = Grown(kInlineToken, n.errorQuoteRaw) * 3 / 2;
    const std::uint64_t quoted =
        n.errorQuoted ? kQuoteRawFactor * n.errorQuoteRaw + kQuoteReplyFactorHalves * n.errorQuoteBytes / 2 : 0;
    return text + kParseBaseBytes + tree + building + record + quoted;
  }
  // A document that does not decode names the name or number it failed on
  // (a map's key, an integer out of range), once the reader is gone.
  const std::uint64_t error = std::max(kNumberErrorFactor * n.longestNumber, kNameErrorFactor * n.longestName);
  switch (use) {
    case JsonUse::CameraMap:
      // The map is decoded from the tree once the reader's scratch is gone.
      return text + kParseBaseBytes + tree + std::max(building, error + kMapEntryBytes * n.members);
    case JsonUse::SettingsImport: {
      // The records are decoded from the tree; the tree goes before the
      // document is written from them, its text grown by doubling.
      const std::uint64_t records = kRecordBytes * n.objects + kMapEntryBytes * n.members +
                                    kListEntryBytes * n.elements + n.stringBytes + kBlockBytes * n.longStrings +
                                    kSingleRecordsBytes;
      const std::uint64_t longer =
          kWrittenNumberBytes * n.numbers - std::min(kWrittenNumberBytes * n.numbers, n.numberBytes);
      const std::uint64_t writtenText =
          n.compactBytes + (n.depth + 2) * n.values + longer + 5 * n.markupBytes + 2 * n.highBytes;
      const std::uint64_t written = 2 * writtenText + kWrittenMapEntryBytes * n.members;
      return text + kParseBaseBytes + std::max({tree + building, tree + records + error, records + written});
    }
  }
  return text + kParseBaseBytes + tree + building;
}

std::uint64_t TableCharge(const TableCount& n) {
  return n.bytes + kBlockBytes + kTableRowBytes * Room(n.lines) + kTableLineFactor * n.longestLine + kTableBaseBytes;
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
