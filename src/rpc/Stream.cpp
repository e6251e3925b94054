/*
 * Writes a server-pushed notification as a JSON object, which has no id member.
 */
#include "rpc/Stream.hpp"

namespace rpc {

void WriteValue(helpers::json::Writer& w, const Stream& v) {
  w.BeginObject();
  w.Member("jsonrpc", v.JSONRPC);
  w.Member("method", v.Method);
  w.Member("params", v.Params);
  w.EndObject();
}

}  // namespace rpc
