#include "web/Api.hpp"

#include <string>
#include <utility>

#include "helpers/Json.hpp"
#include "helpers/Log.hpp"
#include "helpers/LogLimiter.hpp"
#include "rpc/Response.hpp"
#include "rpc/Stream.hpp"
#include "shared/AppContext.hpp"
#include "shared/Settings.hpp"

namespace web {

namespace {

constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kInvalidBody = R"({"error":"Invalid request body"})";

}  // namespace

Handler ApiHandlerAdapter(shared::AppContext& ctx, const MethodMap& table) {
  return [&ctx, &table](Context& http) -> helpers::Error {
    auto request = rpc::DecodeRequest(http.Body());
    if (!request) {
      http.Respond(400, kJsonType, std::string(kInvalidBody));
      return {};
    }
    return apiProcessRequest(http, ctx, *request, table);
  };
}

helpers::Error apiProcessRequest(Context& http, shared::AppContext& ctx, const rpc::Request& request,
                                 const MethodMap& table) {
  rpc::Response reply = rpc::ReplyTo(request);

  if (auto it = table.find(request.Method); it == table.end()) {
    reply.Error = rpc::ErrMethodNotFound.Plain();
  } else {
    MethodOutcome outcome = it->second(request.Params, ctx);
    if (outcome.Error) reply.Error = outcome.Error->Composed();
    if (outcome.Result) {
      reply.Result = std::move(outcome.Result);
      if (outcome.Hooks) {
        if (outcome.Hooks->Stream) StreamData(request.Method, *reply.Result, ctx);
        if (outcome.Hooks->ApplyToFile && ctx.Settings) ctx.Settings->ApplyToFile();
      }
    }
  }

  unsigned status = 200;
  if (reply.Error) {
    helpers::LogLimiter::Shared().LogKeyed("api error", helpers::LogLevel::Error, "api error: " + reply.Error->Message);
    status = 400;
  }

  auto body = helpers::json::Encode(reply);
  if (!body) return body.Err();
  http.Respond(status, kJsonType, std::move(*body));
  return {};
}

void StreamData(std::string_view method, const rpc::Value& params, shared::AppContext& ctx) {
  rpc::Stream note;
  note.Method = std::string(method);
  note.Params = params;
  auto bytes = helpers::json::Encode(note);
  if (!bytes) {
    helpers::LogLimiter::Shared().LogKeyed("Error marshaling JSON", helpers::LogLevel::Error,
                                           "Error marshaling JSON: " + bytes.Err().Text());
    return;
  }
  if (ctx.WSClients.Updates) ctx.WSClients.Updates->SendAll(std::move(*bytes));
}

}  // namespace web
