#include "web/WebSocketHandler.hpp"

#include <optional>
#include <utility>

#include "helpers/Log.hpp"
#include "helpers/LogLimiter.hpp"
#include "web/HttpText.hpp"

namespace web {

helpers::Error WebsocketUpgradeHandler(Context& ctx) {
  if (ctx.IsWebSocketUpgrade()) {
    // A key that is not the base64 of 16 bytes is no valid opening handshake.
    if (!text::IsWebSocketKey(ctx.Header("Sec-WebSocket-Key"))) {
      ctx.RespondText(400, "bad websocket key");
      return {};
    }
    return ctx.Next();
  }
  ctx.SetHeader("Upgrade", "websocket");
  ctx.RespondText(426, "Upgrade Required");
  return {};
}

Handler WebSocketHandlerAdapter(std::shared_ptr<WsClientSet> broadcaster, WsTiming timing) {
  return [broadcaster = std::move(broadcaster), timing](Context& ctx) -> helpers::Error {
    std::optional<TakenConnection> taken = ctx.TakeOver();
    if (!taken) return helpers::Error("websocket: connection already taken over");
    // From here on everything runs on the connection's strand; this worker
    // thread returns at once.
    // The client joins its set before it has the handshake's answer, so that
    // what a script does once it has the answer (a call whose notification
    // goes to every client) cannot be broadcast before it has joined.
    auto joins = [broadcaster](const std::shared_ptr<WsConnection>& conn) { broadcaster->Add(conn); };
    auto answered = [broadcaster](const std::shared_ptr<WsConnection>& conn, const helpers::Error& failed) {
      if (failed) {  // the connection is closed
        broadcaster->Remove(conn);
        return;
      }
      if (!broadcaster->Open(conn)) {
        conn->AsyncClose(true);  // unknown to the set
        return;
      }
      conn->Run([broadcaster](const std::shared_ptr<WsConnection>& c, const WsReadEnd& end) {
        // A close from the client is worth a line unless it is going away; a
        // dropped connection (1006), a deadline, an over-long message and
        // this side's own close are not.
        if (end.closeCode && *end.closeCode != 1001 && *end.closeCode != 1006) {
          helpers::LimitedWarn("Websocket read error", {{"err", end.text}});
        }
        broadcaster->Remove(c);
      });
    };
    WsConnection::AsyncAccept(std::move(*taken), timing, std::move(joins), std::move(answered));
    return {};
  };
}

}  // namespace web
