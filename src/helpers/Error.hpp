#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace helpers {

// A failure crossing a component boundary: a short fixed text and an optional
// wrapped cause. A default-constructed Error means "no error".
//   Error("hdf5 recording", cause).Text() == "hdf5 recording: <cause text>"
// A returned Error is handled or dropped on purpose, with `(void)` and the
// reason beside it; the compiler flags one that is silently lost.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), {}})) {}
  Error(std::string text, Error cause) : node_(std::make_shared<Node>(Node{std::move(text), std::move(cause.node_)})) {}

  // True when this holds a failure.
  explicit operator bool() const { return node_ != nullptr; }

  // Full text: own text, then ": " and the cause's full text for each wrapped cause.
  std::string Text() const {
    std::string out;
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (!out.empty() || n != node_.get()) out += ": ";
      out += n->text;
    }
    return out;
  }
  // The text of this level alone, without its cause.
  const std::string& Own() const {
    static const std::string empty;
    return node_ ? node_->text : empty;
  }
  // The wrapped cause (an empty Error when there is none).
  Error Cause() const {
    Error e;
    if (node_) e.node_ = node_->cause;
    return e;
  }
  bool HasCause() const { return node_ && node_->cause; }

  // Identity: true when `other` is this error or one of its causes (the same
  // object, not just the same text). Lets callers recognise predefined errors.
  bool Is(const Error& other) const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n == other.node_.get()) return true;
    }
    return false;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  std::shared_ptr<const Node> node_;
};

// Either a value or an Error; like Error, never silently dropped.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

  bool Ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return Ok(); }

  T& Value() & { return std::get<T>(v_); }
  const T& Value() const& { return std::get<T>(v_); }
  T&& Value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &std::get<T>(v_); }
  const T* operator->() const { return &std::get<T>(v_); }
  T& operator*() & { return std::get<T>(v_); }
  const T& operator*() const& { return std::get<T>(v_); }

  // The failure; an empty Error when the result holds a value.
  Error Err() const { return Ok() ? Error() : std::get<Error>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace helpers
