#pragma once

// The JSON layer: our own writer (member order as declared, map keys sorted as
// text, shortest number forms spelled as JavaScript's Number#toString spells
// them, "<" ">" "&" escaped, invalid UTF-8 replaced, non-finite numbers fail
// the whole write) and a typed decoder over a document-order tree (member
// names matched regardless of letter case, the last occurrence wins, strict
// integer widths and signs, null kept apart from absent).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "helpers/Error.hpp"

namespace helpers::json {

// ---------------------------------------------------------------- numbers

// Shortest decimal that reads back to the same 32-bit (or 64-bit) value,
// spelled as JavaScript's Number#toString: plain decimal for magnitudes in
// [1e-6, 1e21), otherwise exponent form ("5e-7", "1e+21"); whole values
// without ".0"; -0 is written "0" for JSON and "-0" in FormatGo.
// The value must be finite (callers check; the Writer reports failure).
std::string FormatFloat32(float v);
std::string FormatFloat64(double v);

// Shortest form as Go's "%v" prints a float of that width (used in messages):
// exponent form, with a sign and at least two exponent digits, when the
// decimal exponent is < -4 or >= 6, e.g. 143.06152, 100000, 1e+06, 1e-05,
// 1.4306152e-06, 1e+21, NaN, +Inf, -Inf; -0 is "-0".
std::string FormatGo32(float v);
std::string FormatGo64(double v);

// ---------------------------------------------------------------- writing

class Value;

// Streaming writer. Compact by default; with `indent` one tab per level, one
// member per line, a blank after each colon, no newline after the last brace.
class Writer {
 public:
  explicit Writer(bool indent = false) : indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);  // inside an object, before each value

  void String(std::string_view s);
  void Bool(bool b);
  void Null();
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Float32(float v);            // non-finite: the write fails
  void Float64(double v);           // non-finite: the write fails
  void Raw(std::string_view json);  // already-encoded JSON, inserted as one value
  // JSON that a compact Writer made (the document of an earlier Finish),
  // inserted as one value without being checked again: a reply that reuses
  // an encoded part pays for its bytes only.
  void Encoded(std::string_view json);
  void Base64(const std::vector<std::uint8_t>& bytes);

  // Member helpers: Key then value. Optional members are left out when empty.
  template <class T>
  void Member(std::string_view key, const T& v) {
    if constexpr (IsOptional<T>::value) {
      if (!v.has_value()) return;
      Key(key);
      WriteValue(*this, *v);
    } else {
      Key(key);
      WriteValue(*this, v);
    }
  }

  // The document, or the error that made it unwritable (a non-finite number).
  Result<std::string> Finish() const&;
  // The same, moving the document out of a writer that is done with.
  Result<std::string> Finish() &&;
  bool Failed() const { return !failure_.empty(); }

 private:
  template <class T>
  struct IsOptional : std::false_type {};
  template <class T>
  struct IsOptional<std::optional<T>> : std::true_type {};

  friend void WriteValue(Writer& w, const Value& v);

  void beforeValue();
  void newline();
  void fail(std::string text);
  void number(std::string_view literal);  // a checked JSON number literal

  bool indent_;
  std::string out_;
  std::string failure_;
  // Per open container: whether it already holds an element; and whether a key was just written.
  std::vector<bool> hasElement_;
  bool afterKey_ = false;
};

// Value writers, found by overload/ADL from Writer::Member. Records provide
//   void WriteValue(helpers::json::Writer&, const Record&)
// in their own namespace.
inline void WriteValue(Writer& w, const std::string& v) { w.String(v); }
inline void WriteValue(Writer& w, std::string_view v) { w.String(v); }
inline void WriteValue(Writer& w, const char* v) { w.String(v); }
inline void WriteValue(Writer& w, bool v) { w.Bool(v); }
inline void WriteValue(Writer& w, float v) { w.Float32(v); }
inline void WriteValue(Writer& w, double v) { w.Float64(v); }
template <class N, std::enable_if_t<std::is_integral_v<N> && std::is_signed_v<N> && !std::is_same_v<N, bool>, int> = 0>
void WriteValue(Writer& w, N v) {
  w.Int(v);
}
template <class N,
          std::enable_if_t<std::is_integral_v<N> && std::is_unsigned_v<N> && !std::is_same_v<N, bool>, int> = 0>
void WriteValue(Writer& w, N v) {
  w.Uint(v);
}

template <class T>
void WriteValue(Writer& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const auto& e : v) WriteValue(w, e);
  w.EndArray();
}

// Maps are written with their keys sorted as text ("1", "10", "11", "2", ...),
// also when the keys are integers.
std::string MapKeyText(const std::string& k);
template <class N, std::enable_if_t<std::is_integral_v<N>, int> = 0>
std::string MapKeyText(N k) {
  return std::to_string(k);
}

template <class K, class V>
void WriteValue(Writer& w, const std::map<K, V>& m) {
  std::vector<std::pair<std::string, const V*>> entries;
  entries.reserve(m.size());
  for (const auto& [k, v] : m) entries.emplace_back(MapKeyText(k), &v);
  if constexpr (!std::is_same_v<K, std::string>) {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  w.BeginObject();
  for (const auto& [k, v] : entries) {
    w.Key(k);
    WriteValue(w, *v);
  }
  w.EndObject();
}

// Writes one record to text: compact, or tab-indented for documents.
template <class T>
Result<std::string> Encode(const T& v, bool indent = false) {
  Writer w(indent);
  WriteValue(w, v);
  return std::move(w).Finish();
}

// ---------------------------------------------------------------- reading

// A parsed JSON value that keeps object members in document order, duplicates
// included, and numbers as their literal text (so integer decoding is strict).
class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  // Declared here and defaulted below the class: the members hold Value
  // itself, which is complete only there (clang checks this eagerly).
  Value();
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;

  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // the string's content, or the number's literal text
  std::vector<Value> elements;
  std::vector<std::pair<std::string, Value>> members;

  bool IsNull() const { return kind == Kind::Null; }
  bool IsObject() const { return kind == Kind::Object; }
  bool IsArray() const { return kind == Kind::Array; }

  // The member whose name equals `name` regardless of letter case; when
  // several match, the last one in the document. nullptr when absent.
  const Value* Find(std::string_view name) const;
};

inline Value::Value() = default;
inline Value::~Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;

// Documents nested deeper are refused ("nesting deeper than 1000 levels"):
// the tree and the code that walks it recurse.
inline constexpr std::size_t kMaxDepth = 1000;

// Parses a whole document (one value, nothing but white space after it).
Result<Value> Parse(std::string_view text);
// Parses the first value of the text; whatever follows it is not read.
Result<Value> ParseFirst(std::string_view text);

// Writes a parsed value back as compact JSON (object members in document order).
void WriteValue(Writer& w, const Value& v);

// Name of a JSON kind as used in decoding errors ("string", "number", ...).
std::string_view KindName(Value::Kind k);

// Typed decoding. Each returns an error naming the expected type when the value
// has another JSON type, when a number is a fraction or negative for an
// integer of that width and sign, or out of its range. A null leaves `out`
// unchanged and is no error (null counts as absent).
Error Decode(const Value& v, std::string& out);
Error Decode(const Value& v, bool& out);
Error Decode(const Value& v, float& out);
Error Decode(const Value& v, double& out);
Error Decode(const Value& v, std::int8_t& out);
Error Decode(const Value& v, std::int16_t& out);
Error Decode(const Value& v, std::int32_t& out);
Error Decode(const Value& v, std::int64_t& out);
Error Decode(const Value& v, std::uint8_t& out);
Error Decode(const Value& v, std::uint16_t& out);
Error Decode(const Value& v, std::uint32_t& out);
Error Decode(const Value& v, std::uint64_t& out);
Error DecodeBase64(const Value& v, std::vector<std::uint8_t>& out);

// Optional members: null or absent leaves them empty; otherwise decodes into a fresh value.
template <class T>
Error Decode(const Value& v, std::optional<T>& out) {
  if (v.IsNull()) {
    out.reset();
    return {};
  }
  T tmp{};
  if (Error e = Decode(v, tmp)) return e;
  out = std::move(tmp);
  return {};
}

template <class T>
Error Decode(const Value& v, std::vector<T>& out) {
  if (v.IsNull()) return {};
  if (!v.IsArray()) return Error("json: cannot decode " + std::string(KindName(v.kind)) + " into array");
  std::vector<T> tmp;
  tmp.reserve(v.elements.size());
  for (const auto& e : v.elements) {
    T item{};
    if (Error err = Decode(e, item)) return err;
    tmp.push_back(std::move(item));
  }
  out = std::move(tmp);
  return {};
}

// Map keys: text keys as they stand; integer keys must be decimal numbers
// that fit the key's width ("1" .. "4294967295" for 32-bit ranks).
Error DecodeMapKey(const std::string& key, std::string& out);
template <class N, std::enable_if_t<std::is_integral_v<N>, int> = 0>
Error DecodeMapKey(const std::string& key, N& out) {
  Value tmp;
  tmp.kind = Value::Kind::Number;
  tmp.text = key;
  // Keys must be plain decimal digits (an optional "-" for signed keys).
  bool ok = !key.empty();
  for (std::size_t i = 0; i < key.size() && ok; ++i) {
    const char c = key[i];
    ok = (c >= '0' && c <= '9') || (i == 0 && c == '-' && std::is_signed_v<N> && key.size() > 1);
  }
  if (!ok) return Error("json: invalid map key " + key);
  if (Error e = Decode(tmp, out)) return Error("json: invalid map key " + key);
  return {};
}

// A map value that is null counts as absent: the entry is skipped.
template <class K, class V>
Error Decode(const Value& v, std::map<K, V>& out) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) return Error("json: cannot decode " + std::string(KindName(v.kind)) + " into object");
  std::map<K, V> tmp;
  for (const auto& [key, val] : v.members) {
    K k{};
    if (Error e = DecodeMapKey(key, k)) return e;
    if (val.IsNull()) continue;
    V item{};
    if (Error e = Decode(val, item)) return e;
    tmp.insert_or_assign(std::move(k), std::move(item));
  }
  out = std::move(tmp);
  return {};
}

// Reads the members of one object into a record:
//   ObjectReader r(v);  r.Get("mcuId", out.McuId);  ...;  return r.Err();
// A top-level null gives a record with every member absent. Unknown members are
// ignored. The first failure is kept and later Gets do nothing.
class ObjectReader {
 public:
  explicit ObjectReader(const Value& v, std::string_view what = {});

  template <class T>
  ObjectReader& Get(std::string_view name, T& out) {
    if (err_ || obj_ == nullptr) return *this;
    const Value* m = obj_->Find(name);
    if (m == nullptr) return *this;
    if (Error e = Decode(*m, out)) err_ = Error("json: member \"" + std::string(name) + "\"", e);
    return *this;
  }
  // Whether the member is present (null counts as present here).
  bool Has(std::string_view name) const { return obj_ != nullptr && obj_->Find(name) != nullptr; }
  const Value* Raw(std::string_view name) const { return obj_ ? obj_->Find(name) : nullptr; }

  Error Err() const { return err_; }

 private:
  const Value* obj_ = nullptr;
  Error err_;
};

// Parses and decodes a whole document into a record with a
//   Error Decode(const helpers::json::Value&, Record&)
// found by overload resolution or ADL.
template <class T>
Error DecodeText(std::string_view text, T& out) {
  auto parsed = Parse(text);
  if (!parsed) return parsed.Err();
  return Decode(*parsed, out);
}

}  // namespace helpers::json
