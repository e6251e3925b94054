#pragma once

#include <chrono>

#include "helpers/Error.hpp"
#include "web/HttpServer.hpp"

namespace shared {
class AppContext;
}

// The two server-sent-event streams. Each is an open stream of the HTTP layer
// (Context::OpenStream) fed without a thread of its own: a timer on the
// connection's strand for the heartbeat, the upgrade manager's queues for the
// terminal output.
namespace web {

inline constexpr std::chrono::seconds kHeartbeatInterval{5};
// Lines a terminal stream keeps for its client while it writes.
inline constexpr std::size_t kTerminalQueue = 100;

// GET "/heartbeat": a comment event at once and then every 5 s.
helpers::Error HeartBeatHandler(Context& c);
// GET "/terminal_output": the running upgrade's output lines as data events.
Handler TerminalOutputHandlerAdapter(shared::AppContext& app);

}  // namespace web
