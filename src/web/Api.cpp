#include "web/Api.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "helpers/Json.hpp"
#include "helpers/Log.hpp"
#include "helpers/LogLimiter.hpp"
#include "helpers/MemoryTrim.hpp"
#include "rpc/Response.hpp"
#include "rpc/Stream.hpp"
#include "shared/AppContext.hpp"
#include "shared/Settings.hpp"

namespace web {

namespace {

constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kInvalidBody = R"({"error":"Invalid request body"})";

// Methods that wait on a device (the cooldown's bridge and ADS requests, up
// to 5 s each): they run on the workers' slow lane, so that they can never
// take every worker from the quick methods, the pages and the streams.
bool Slow(std::string_view method) {
  static const std::set<std::string, std::less<>> slow = {"getAutoCoolStatus", "startAutoCool"};
  return slow.contains(method);
}

// A timer on the connection's strand: it holds no thread while it runs.
helpers::RestartTimer StrandTimer(boost::asio::any_io_executor ex) {
  return [ex](std::chrono::seconds wait, std::function<void()> action) {
    auto timer = std::make_shared<boost::asio::steady_timer>(ex, wait);
    timer->async_wait([timer, action = std::move(action)](boost::system::error_code ec) {
      if (!ec) action();
    });
  };
}

// What tells a failed call's line apart from others in the log: the error's
// code and fixed text (its message, and its cause where the system made it;
// digit runs folded), never what the caller chose. A script that varies a
// method name or a value echoed in the cause repeats one line, which the
// limiter holds back, while every other failure keeps a line of its own.
std::string ErrorLogKey(const rpc::Error& e) {
  std::string text = e.Message;
  if (!e.FixedCause.empty()) text += ": " + e.FixedCause;
  return "api error " + std::to_string(e.Code) + " " + helpers::LogLimiter::FixedText(text);
}

}  // namespace

Handler ApiHandlerAdapter(shared::AppContext& ctx, const MethodMap& table) {
  return [&ctx, &table](Context& http) -> helpers::Error {
    auto request = rpc::DecodeRequest(http.Body());
    if (!request) {
      http.Respond(400, kJsonType, std::string(kInvalidBody));
      return {};
    }
    if (Slow(request->Method)) {
      http.Blocking([&ctx, &table, request = std::move(*request)](Context& c) {
        if (helpers::Error e = apiProcessRequest(c, ctx, request, table)) c.RespondText(500, e.Text());
      });
      return {};
    }
    return apiProcessRequest(http, ctx, *request, table);
  };
}

helpers::Error apiProcessRequest(Context& http, shared::AppContext& ctx, const rpc::Request& request,
                                 const MethodMap& table) {
  rpc::Response reply = rpc::ReplyTo(request);

  MethodOutcome outcome;
  if (auto it = table.find(request.Method); it == table.end()) {
    outcome.Error = rpc::ErrMethodNotFound.Plain();
    reply.Error = outcome.Error;
  } else {
    outcome = it->second(request.Params, ctx);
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
    helpers::LogLimiter::Shared().LogKeyed(ErrorLogKey(*outcome.Error), helpers::LogLevel::Error,
                                           "api error: " + reply.Error->Message);
    status = 400;
  }

  auto body = helpers::json::Encode(reply);
  if (!body) return body.Err();
  // A whole settings document in or a reply of every channel out.
  helpers::LargeWorkDone(std::max(http.Body().size(), body->size()));
  if (outcome.Wait) {
    auto promise = http.Defer();
    outcome.Wait(StrandTimer(http.Executor()), [promise, status, text = std::move(*body)] {
      promise->Answer([status, text](Context& c) { c.Respond(status, kJsonType, text); });
    });
    return {};
  }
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
