#pragma once

#include <optional>
#include <string>

#include "helpers/Json.hpp"
#include "rpc/Value.hpp"

namespace rpc {

// A notification the server pushes to its clients: no id.
struct Stream {
  std::string JSONRPC = "2.0";
  std::string Method;
  std::optional<Value> Params;
};

void WriteValue(helpers::json::Writer& w, const Stream& v);

}  // namespace rpc
