#pragma once

#include <chrono>

#include "helpers/Error.hpp"
#include "web/HttpServer.hpp"

namespace shared {
class AppContext;
}

// The two server-sent-event streams. Each keeps its body writer apart from
// the HTTP layer's streamed-response interface behind one call
// (Context::Stream), so the writers only see Write, Flush and the shutdown
// token.
namespace web {

inline constexpr std::chrono::seconds kHeartbeatInterval{5};
// Lines a terminal stream keeps for its client while it writes.
inline constexpr std::size_t kTerminalQueue = 100;

// GET "/heartbeat": a comment event at once and then every 5 s.
helpers::Error HeartBeatHandler(Context& c);
// GET "/terminal_output": the running upgrade's output lines as data events.
Handler TerminalOutputHandlerAdapter(shared::AppContext& app);

}  // namespace web
