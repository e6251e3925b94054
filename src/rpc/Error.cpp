/*
 * Composes JSON-RPC error objects for a reply and writes their code, message and data as one JSON
 * object.
 */
#include "rpc/Error.hpp"

namespace rpc {

Error Error::Composed() const {
  if (!Data) return *this;
  // Data stays set and FixedCause is carried over, so the log can still tell causes apart after
  // composing.
  return Error{Code, Message + ": " + *Data, Data, FixedCause};
}

Error CauseAsMessage(const helpers::Error& cause) { return Error{ErrInternalError.Code, cause.Text(), std::nullopt}; }

void WriteValue(helpers::json::Writer& w, const Error& v) {
  w.BeginObject();
  w.Member("code", v.Code);
  w.Member("message", v.Message);
  w.Member("data", v.Data);
  w.EndObject();
}

}  // namespace rpc
