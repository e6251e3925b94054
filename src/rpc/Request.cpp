/*
 * Decodes a JSON-RPC request body into a Request and writes a Request back as a JSON object.
 * DecodeRequest parses the text first, then Decode reads the members; the first failure ends
 * decoding and is returned as it is. Only a string is accepted as an id.
 */
#include "rpc/Request.hpp"

namespace rpc {

helpers::Result<RequestID> RequestID::FromJSON(const helpers::json::Value& v) {
  using Kind = helpers::json::Value::Kind;
  if (v.kind == Kind::String) return RequestID(v.text);
  return helpers::Error("json: cannot decode " + std::string(helpers::json::KindName(v.kind)) + " into id");
}

void WriteValue(helpers::json::Writer& w, const RequestID& v) { w.String(v.Text()); }

helpers::Error Decode(const helpers::json::Value& v, Request& out) {
  if (!v.IsObject()) {
    return helpers::Error("json: cannot decode " + std::string(helpers::json::KindName(v.kind)) + " into request");
  }
  helpers::json::ObjectReader r(v, "request");
  r.Get("jsonrpc", out.JSONRPC).Get("method", out.Method);
  if (helpers::Error e = r.Err()) return e;

  // Params and ID are reset first, so a reused Request keeps nothing from an earlier decode; a
  // missing or null member leaves them empty.
  out.Params.reset();
  if (const auto* params = r.Raw("params"); params != nullptr && !params->IsNull()) out.Params = *params;

  out.ID.reset();
  if (const auto* id = r.Raw("id"); id != nullptr && !id->IsNull()) {
    auto parsed = RequestID::FromJSON(*id);
    // The id's own error is wrapped with the member name, so the message says which member failed.
    if (!parsed) return helpers::Error("json: member \"id\"", parsed.Err());
    out.ID = std::move(*parsed);
  }
  return {};
}

helpers::Result<Request> DecodeRequest(std::string_view body) {
  auto parsed = helpers::json::Parse(body);
  if (!parsed) return parsed.Err();
  Request out;
  if (helpers::Error e = Decode(*parsed, out)) return e;
  return out;
}

void WriteValue(helpers::json::Writer& w, const Request& v) {
  w.BeginObject();
  w.Member("jsonrpc", v.JSONRPC);
  w.Member("method", v.Method);
  w.Member("params", v.Params);
  w.Member("id", v.ID);
  w.EndObject();
}

}  // namespace rpc
