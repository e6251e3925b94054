#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "helpers/Error.hpp"
#include "helpers/Json.hpp"

namespace rpc {

// The id of a request, kept as received so that the reply echoes it. Only a
// JSON string is an id: a number or any other kind makes the body no request.
class RequestID {
 public:
  static RequestID String(std::string text) { return RequestID(std::move(text)); }
  // From a parsed "id": a string; anything else fails. (A null is handled by
  // the caller: it means no id.)
  static helpers::Result<RequestID> FromJSON(const helpers::json::Value& v);

  const std::string& Text() const { return text_; }

  bool operator==(const RequestID&) const = default;

 private:
  explicit RequestID(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

void WriteValue(helpers::json::Writer& w, const RequestID& v);

// A decoded JSON-RPC request. "jsonrpc" is read but not checked; "params" is
// kept undecoded for the handler; a null "params" or "id" counts as absent.
struct Request {
  std::string JSONRPC;
  std::string Method;
  std::optional<helpers::json::Value> Params;
  std::optional<RequestID> ID;
};

// Member names are matched regardless of letter case (the last one wins).
// Fails when the value is not an object or a member has the wrong JSON type.
helpers::Error Decode(const helpers::json::Value& v, Request& out);
// Parses and decodes a request body.
helpers::Result<Request> DecodeRequest(std::string_view body);

void WriteValue(helpers::json::Writer& w, const Request& v);

}  // namespace rpc
