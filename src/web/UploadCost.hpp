#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helpers/Error.hpp"
#include "helpers/Json.hpp"

// What reading and parsing an upload will take in memory, counted from its
// bytes as they arrive, before any of it is read whole.
//
// A JSON upload is handed to its reader without the white space between its
// tokens when it is a well-formed document: the parse then builds exactly
// what it builds from the text as sent, and a file padded with blanks costs
// what it holds, not its length. (The white space is not only text held
// twice: the JSON lexer keeps every byte it reads since the last string or
// number for its error messages, so a long run of blanks is held again,
// with room to grow.) A document that is not well formed is read as sent,
// so that its error names the place in the file the client sent.
//
// The charges are upper bounds of the heap that the read and the parse
// build at their peak, measured against the JSON reader, the camera map, the
// settings import and the calibration table (see UploadCost_test).
namespace web {

// A string, name or number literal that a std::string holds without a block
// of its own.
inline constexpr std::size_t kInlineToken = 15;
// Deeper documents stop the JSON reader: its own limit.
inline constexpr std::size_t kJsonMaxDepth = helpers::json::kMaxDepth;

// What the JSON reader builds from a document, counted in one pass over its
// bytes as they arrive (JsonTally::Feed), until the end or until the reader
// would stop (at a syntax error, or beyond the nesting limit).
struct JsonCount {
  std::uint64_t bytes = 0;  // as sent
  // Without the white space between tokens, a byte order mark, or what
  // follows a NUL byte between tokens (where the reader ends).
  std::uint64_t compactBytes = 0;
  // A whole document that the reader takes: its compact form reads the same.
  bool wellFormed = false;
  std::uint64_t values = 0;   // scalars, objects and arrays
  std::uint64_t objects = 0;  // of the values
  // Of the values, those that the builder put in an object (with their
  // names) or an array: all but the document's own, and but containers
  // still open where the reader stops.
  std::uint64_t members = 0;
  std::uint64_t elements = 0;
  std::uint64_t depth = 0;  // the deepest nesting of containers
  // Scratch room of the tree builder: the children of each open container
  // collect in one list per depth and kind, which keeps the room of the
  // largest (grown by doubling). The sums over the depths of that room.
  std::uint64_t memberSlots = 0;
  std::uint64_t elementSlots = 0;
  // Strings (names included) and number literals, raw length between the
  // quotes (escapes as written; what they decode to is never longer).
  std::uint64_t stringBytes = 0;
  std::uint64_t numbers = 0;
  std::uint64_t numberBytes = 0;
  std::uint64_t markupBytes = 0;      // "<", ">" and "&" in strings, which a reply escapes to six
  std::uint64_t longStrings = 0;      // those longer than kInlineToken
  std::uint64_t longStringBytes = 0;  // and their bytes
  std::uint64_t longNumbers = 0;      // number literals longer than kInlineToken
  std::uint64_t longNumberBytes = 0;
  // The heap the strings hold in the tree: the reader reads each token into
  // one buffer, grown by doubling, whose room a string (a name or a value)
  // takes over whole, also the room that numbers read before it grew it to.
  std::uint64_t stringRoom = 0;
  std::uint64_t heapStrings = 0;  // the strings that hold heap room
  std::uint64_t longestToken = 0;
  std::uint64_t longestNumber = 0;
  std::uint64_t longestName = 0;  // of the names
  // The reader keeps every byte since the last string or number began: the
  // longest such run, in the compact form and as sent.
  std::uint64_t longestCompactRun = 0;
  std::uint64_t longestRun = 0;
  // A document that is not well formed: the bytes of the run at the place
  // where the reader stops, as its error message quotes them once escaped
  // (control characters as "<U+000A>", then written as a JSON string).
  std::uint64_t errorQuoteBytes = 0;
  // The same run as the reader's handler gets it (control characters as
  // "<U+000A>", nothing else escaped), and whether the message quotes it (a
  // token that cannot be read; not a whole token out of place).
  std::uint64_t errorQuoteRaw = 0;
  bool errorQuoted = false;
  std::uint64_t highBytes = 0;  // bytes >= 0x80
  // Some bytes are no well-formed UTF-8: the reader repairs a copy first.
  bool badUtf8 = false;
};

// Counts a JSON upload's content piece by piece.
class JsonTally {
 public:
  JsonTally();
  void Feed(std::string_view bytes);
  // Once the whole content has been fed.
  JsonCount Finish();

 private:
  enum class State : std::uint8_t {
    Start,       // before anything (a byte order mark may come)
    Bom,         // inside a byte order mark
    Value,       // a value must come
    FirstValue,  // after "[": a value or "]"
    Key,         // after "," in an object: a name
    FirstKey,    // after "{": a name or "}"
    Colon,       // after a name
    Next,        // after a value inside a container: "," or its end
    Done,        // the document's value is complete: only white space may follow
    String,
    Escape,
    Hex,
    SurrogateBackslash,  // a high surrogate was escaped: its low half must follow
    SurrogateU,
    Number,
    Literal,
    Ended,   // a NUL byte between tokens: the reader reads no further
    Failed,  // the reader stops with a syntax error
    Stopped  // the reader stops at the nesting limit
  };
  enum class Num : std::uint8_t { Minus, Zero, Int, Dot, Frac, Exp, ExpSign, ExpDigits };

  bool blanksSkipped() const;
  void step(unsigned char b);
  void dispatch(unsigned char b);
  bool numberByte(unsigned char b);
  void utf8(unsigned char b);
  void numberDigit(unsigned char b, bool fraction);
  bool overflows() const;
  bool startValue(unsigned char b);
  void open(bool object);
  void close();
  void valueDone();
  void endToken(bool number);
  void fail();
  void addChild();

  JsonCount n_;
  State state_ = State::Start;
  Num num_ = Num::Int;
  bool key_ = false;         // the string being read is a name
  bool pendingLow_ = false;  // the \u escape being read must be a low surrogate
  unsigned hexDigits_ = 0;
  unsigned unit_ = 0;
  const char* literal_ = nullptr;
  std::size_t literalAt_ = 0;
  unsigned bomAt_ = 0;
  std::uint64_t token_ = 0;                  // length of the token being read
  std::uint64_t decoded_ = 0;                // the string being read, once its escapes are decoded
  std::uint64_t bufferRoom_ = kInlineToken;  // of the reader's token buffer
  std::uint64_t run_ = 0;                    // bytes since the last string or number began, as sent
  std::uint64_t compactRun_ = 0;             // the same without white space
  std::uint64_t quote_ = 0;                  // the run as an error message quotes it
  std::uint64_t quoteRaw_ = 0;               // the run as the reader's handler gets it
  unsigned char lastByte_ = 0;               // the byte being looked at
  // The number being read: its significant digits (as many as decide how a
  // double rounds, and whether any further one is not zero), those of its
  // integer part, the zeros that lead its fraction, and its exponent.
  static constexpr std::size_t kKeptDigits = 800;
  std::string digits_;
  bool digitsBeyond_ = false;
  std::uint64_t intDigits_ = 0;
  std::uint64_t fracZeros_ = 0;
  std::int64_t exponent_ = 0;
  bool exponentNegative_ = false;
  // Open containers: kind (object or array) and children so far, per depth;
  // the largest child count seen at each depth.
  std::string kinds_;
  std::vector<std::uint64_t> children_;
  std::vector<std::uint64_t> widest_;
  // UTF-8: continuation bytes still expected, and the range of the next one.
  unsigned need_ = 0;
  unsigned char lo_ = 0x80;
  unsigned char hi_ = 0xBF;
};

// What a calibration table builds: one row per line.
struct TableCount {
  std::uint64_t bytes = 0;
  std::uint64_t lines = 1;  // line feeds plus one
  std::uint64_t longestLine = 0;

  void Feed(std::string_view piece);

 private:
  std::uint64_t line_ = 0;  // of the line being read
};

// What the charges are made of, in bytes. Each is what the peaks measured
// by counting every allocation (UploadCost_test) come to, or the size of the
// type the peak is made of; what it was measured from and its margin are
// beside it. The charge of every shape measured is at least its peak and
// at most 1.5 times it.
namespace cost {

// The tree, as the reader builds it: every value but the document's own
// sits in its container's block, a member with its name. Exact: the
// reader's own types.
inline constexpr std::uint64_t kMemberBytes = sizeof(std::pair<std::string, helpers::json::Value>);
inline constexpr std::uint64_t kElementBytes = sizeof(helpers::json::Value);
// The builder's room per level of nesting: the level's frame (its kind and
// the name it goes under, 40 bytes) and the headers of its two scratch
// lists; the lists of levels grow by doubling, so half as much again while
// one moves. Exact but for that half.
inline constexpr std::uint64_t kLevelBytes = 40 + 2 * sizeof(std::vector<helpers::json::Value>);
// A block of the heap beyond its bytes, for the blocks of strings: the
// allocator's header and rounding, which the measured peaks (bytes asked
// for) leave out and the process pays; twice the header.
inline constexpr std::uint64_t kBlockBytes = 32;
// The camera map's entry per member: a node of a std::map of two 32-bit
// numbers (three links, a colour, the pair), 40 bytes measured. Exact.
inline constexpr std::uint64_t kMapEntryBytes = 40;
// The text of a decoding error, per byte of the name or number it quotes:
// built, copied into the error, its full text, the reply (grown by
// doubling) and that reply's copies; a name's bytes may be escaped to six
// ("<" as \u003c), a number's never are. About 10 measured for a number.
inline constexpr std::uint64_t kNumberErrorFactor = 12;
inline constexpr std::uint64_t kNameErrorFactor = 36;
// A syntax error's text, per byte of the lexer's record it quotes: as the
// reader's message holds it (control characters as "<U+000A>"), in the
// message, the exception, our error and its text; as the reply writes it
// ("<>&" escaped too), in the reply (grown by doubling) and its copy. The
// errors of the maps padded with blanks or blank lines measured 3.5 to 4
// bytes per byte quoted; this charges 4.5 (besides the record the reader's
// handler gets, a string grown by doubling).
inline constexpr std::uint64_t kQuoteRawFactor = 2;
inline constexpr std::uint64_t kQuoteReplyFactorHalves = 5;
// The settings import. Its records: a decoded record per object (a
// channel's, in its map, 264 bytes measured, is the largest that repeats),
// per member the node of a map of numbers (40, as the camera map's), per
// element a double in a list grown by doubling (8, with room for twice as
// many and the old room while it moves), and the records that appear once.
inline constexpr std::uint64_t kRecordBytes = 272;
inline constexpr std::uint64_t kListEntryBytes = 24;
inline constexpr std::uint64_t kSingleRecordsBytes = 16 * 1024;
// The document it writes from them: the compact text, one tab per level
// and a blank and a line feed per value, each number as long as the writer
// writes any (24: "-2.2250738585072014e-308"), "<>&" as six bytes; in a
// text grown by doubling (twice its length at most), beside a map's list
// of its keys and entries (40 bytes per member) while the map is written.
// 1.6 to 4.7 times the written length measured, this charges 2 to 4.
inline constexpr std::uint64_t kWrittenNumberBytes = 24;
inline constexpr std::uint64_t kWrittenMapEntryBytes = 40;
// What reading any document holds besides (an error's fixed text, its
// node and the reply around it): the map of two members measured 16 bytes
// above its tree and scratch, the list of three that does not decode 12.
inline constexpr std::uint64_t kParseBaseBytes = 128;
// A calibration table: two lists of doubles, one entry per row each, grown
// by doubling; at the peak one list is moved to its new room (its old room
// still held) while the other has grown already: 2.5 times the room of one.
// Exact.
inline constexpr std::uint64_t kTableRowBytes = 5 * sizeof(double) / 2;
// Per byte of its longest line: the line's fields (16 bytes each, one per
// two bytes at most, grown by doubling) or the error quoting one of them.
inline constexpr std::uint64_t kTableLineFactor = 24;
// Besides (an error's fixed text and node): 101 bytes measured.
inline constexpr std::uint64_t kTableBaseBytes = 64;

}  // namespace cost

// What an upload is charged while it is read and parsed, in bytes.
enum class JsonUse { CameraMap, SettingsImport };
std::uint64_t JsonCharge(const JsonCount& count, JsonUse use);
std::uint64_t TableCharge(const TableCount& count);

// The JSON document in the uploaded file `fd` (read from its start) without
// the white space between its tokens, as JsonCount::compactBytes counts it;
// only for a well-formed document. `size` is that count (the room taken at
// once).
helpers::Result<std::string> ReadCompactJson(int fd, std::uint64_t size);

}  // namespace web
