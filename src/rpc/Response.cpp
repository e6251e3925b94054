/*
 * Starts a reply that echoes the request's id and writes a reply as an object with result, error
 * and id.
 */
#include "rpc/Response.hpp"

namespace rpc {

Response ReplyTo(const Request& request) {
  Response out;
  if (request.ID) out.ID = *request.ID;
  return out;
}

void WriteValue(helpers::json::Writer& w, const Response& v) {
  w.BeginObject();
  w.Member("jsonrpc", v.JSONRPC);
  w.Member("result", v.Result);
  w.Member("error", v.Error);
  w.Member("id", v.ID);
  w.EndObject();
}

}  // namespace rpc
