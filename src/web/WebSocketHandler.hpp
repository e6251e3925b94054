#pragma once

#include <memory>

#include "helpers/Error.hpp"
#include "web/HttpServer.hpp"
#include "web/WsClientSet.hpp"
#include "web/WsConnection.hpp"

// The route side of the WebSocket streams "/counts" and "/updates".
namespace web {

// Middleware in front of a WebSocket path: passes WebSocket upgrade requests
// on to the route and answers every other request with 426 (Upgrade
// Required) at once; an upgrade whose key is not the base64 of 16 bytes is
// answered 400.
helpers::Error WebsocketUpgradeHandler(Context& ctx);

// The connection handler of one client set: takes the connection over and
// returns at once; on the connection's strand it completes the handshake,
// registers the connection with `broadcaster`, pings it every
// timing.pingPeriod and reads (and throws away) what the client sends until
// the connection ends; then it unregisters the connection. A close frame from
// the client with a status other than 1001 (going away) is logged as the Warn
// line "Websocket read error"; every other end of the connection is not.
Handler WebSocketHandlerAdapter(std::shared_ptr<WsClientSet> broadcaster, WsTiming timing = {});

}  // namespace web
