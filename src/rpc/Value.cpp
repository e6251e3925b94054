/*
 * Defines the two holders behind Value::Raw and Value::Encoded, which insert JSON text as it
 * stands instead of encoding a record.
 */
#include "rpc/Value.hpp"

namespace rpc {

struct Value::RawModel final : Value::Holder {
  explicit RawModel(std::string t) : text(std::move(t)) {}
  void Write(helpers::json::Writer& w) const override { w.Raw(text); }
  std::string text;
};

Value Value::Raw(std::string json) {
  // The private int constructor leaves holder_ empty; it is filled here before the Value is
  // returned.
  Value out(0);
  out.holder_ = std::make_shared<const RawModel>(std::move(json));
  return out;
}

struct Value::EncodedModel final : Value::Holder {
  explicit EncodedModel(std::shared_ptr<const std::string> t) : text(std::move(t)) {}
  void Write(helpers::json::Writer& w) const override { w.Encoded(*text); }
  std::shared_ptr<const std::string> text;
};

Value Value::Encoded(std::shared_ptr<const std::string> json) {
  Value out(0);
  out.holder_ = std::make_shared<const EncodedModel>(std::move(json));
  return out;
}

}  // namespace rpc
