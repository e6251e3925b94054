#pragma once

// The JSON-RPC endpoint: POST "/api" carries one request record; the method
// table names its handler; the reply record goes back as the body. A handler
// may ask for its result to be pushed to the "/updates" clients and for the
// debounced save of the settings document.

#include <string_view>

#include "helpers/Error.hpp"
#include "rpc/Request.hpp"
#include "rpc/Value.hpp"
#include "web/HttpServer.hpp"
#include "web/MethodTable.hpp"

namespace shared {
class AppContext;
}

namespace web {

// The handler of POST "/api". It decodes the body, whatever its content type,
// as one request record; a body that is not one (malformed JSON, an array, a
// member of the wrong JSON type such as a numeric "id") is answered 400
// {"error":"Invalid request body"} with nothing dispatched and nothing logged.
// `table` must outlive the handler.
Handler ApiHandlerAdapter(shared::AppContext& ctx, const MethodMap& table = MethodTable());

// Dispatches one decoded request and writes the reply (application/json):
// status 400 whenever the reply carries an error (logged as "api error: ..."),
// else 200. The hooks run only beside a result, the notification first. A
// reply that cannot be written (a non-finite number in the result) is
// returned as an error without an answer: the server then answers 500 with
// its text.
helpers::Error apiProcessRequest(Context& http, shared::AppContext& ctx, const rpc::Request& request,
                                 const MethodMap& table = MethodTable());

// Sends the notification {"jsonrpc":"2.0","method":method,"params":params} to
// every "/updates" client, never waiting. When it cannot be encoded it logs
// "Error marshaling JSON: <cause>" and sends nothing.
void StreamData(std::string_view method, const rpc::Value& params, shared::AppContext& ctx);

}  // namespace web
