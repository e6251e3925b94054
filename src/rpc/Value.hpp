#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "helpers/Error.hpp"
#include "helpers/Json.hpp"

namespace rpc {

// A JSON value to be written later: any record with a WriteValue overload, a
// parsed helpers::json::Value, raw JSON text, or null. Copies share the
// value, which never changes once made.
class Value {
 public:
  // The JSON null.
  Value() : Value(Of(nullptr)) {}

  template <class T>
  static Value Of(T v) {
    using D = std::decay_t<T>;
    static_assert(!std::is_same_v<D, Value>, "already a Value");
    Value out(0);
    out.holder_ = std::make_shared<const Model<D>>(std::move(v));
    return out;
  }
  // Already-encoded JSON, inserted as it stands (an invalid text fails the write).
  static Value Raw(std::string json);
  // JSON that our own compact writer made, shared and inserted unchecked
  // (helpers::json::Writer::Encoded). Must not be null.
  static Value Encoded(std::shared_ptr<const std::string> json);

  void Write(helpers::json::Writer& w) const { holder_->Write(w); }

 private:
  explicit Value(int) {}

  struct Holder {
    virtual ~Holder() = default;
    virtual void Write(helpers::json::Writer& w) const = 0;
  };
  template <class T>
  struct Model final : Holder {
    explicit Model(T v) : value(std::move(v)) {}
    void Write(helpers::json::Writer& w) const override {
      if constexpr (std::is_same_v<T, std::nullptr_t>) {
        w.Null();
      } else {
        using helpers::json::WriteValue;
        WriteValue(w, value);
      }
    }
    T value;
  };
  struct RawModel;
  struct EncodedModel;

  std::shared_ptr<const Holder> holder_;
};

inline void WriteValue(helpers::json::Writer& w, const Value& v) { v.Write(w); }

}  // namespace rpc
