#pragma once

#include <optional>
#include <string>

#include "helpers/Json.hpp"
#include "rpc/Error.hpp"
#include "rpc/Request.hpp"
#include "rpc/Value.hpp"

namespace rpc {

// The reply to a request. "id" is always written: the request's id, or
// "00000" when it had none.
struct Response {
  std::string JSONRPC = "2.0";
  std::optional<Value> Result;
  std::optional<rpc::Error> Error;
  RequestID ID = RequestID::String("00000");
};

// A reply to `request` without result or error yet.
Response ReplyTo(const Request& request);

void WriteValue(helpers::json::Writer& w, const Response& v);

}  // namespace rpc
