#include "web/WebSocketHandler.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "helpers/Log.hpp"
#include "helpers/SafeGo.hpp"

namespace web {

namespace {

// The ping task: an empty ping every period (ticks at accept + k × period; a
// tick missed while a ping was being written is skipped), until the handler
// asks it to stop. A ping that cannot be written closes the connection, which
// ends the handler's read.
void pingLoop(const std::shared_ptr<WsConnection>& conn, std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::duration_cast<Clock::duration>(conn->Timing().pingPeriod);
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = Clock::now() + period;
  for (;;) {
    {
      std::unique_lock lk(mu);
      cv.wait_until(lk, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    if (conn->WritePing()) {
      conn->CloseNow();
      return;
    }
    const auto now = Clock::now();
    do {
      next += period;
    } while (next <= now);
  }
}

}  // namespace

helpers::Error WebsocketUpgradeHandler(Context& ctx) {
  if (ctx.IsWebSocketUpgrade()) return ctx.Next();
  ctx.SetHeader("Upgrade", "websocket");
  ctx.RespondText(426, "Upgrade Required");
  return {};
}

Handler WebSocketHandlerAdapter(std::shared_ptr<shared::Broadcaster> broadcaster, WsTiming timing) {
  return [broadcaster = std::move(broadcaster), timing](Context& ctx) -> helpers::Error {
    std::optional<TakenConnection> taken = ctx.TakeOver();
    if (!taken) return helpers::Error("websocket: connection already taken over");
    auto accepted = WsConnection::Accept(std::move(*taken), timing);
    if (!accepted) return {};  // the handshake failed; the connection is closed
    std::shared_ptr<WsConnection> conn = std::move(*accepted);

    broadcaster->Add(conn);
    std::stop_source pingStop;
    // On every way out: the ping task stops, then the client leaves the set.
    struct Exit {
      std::stop_source& pingStop;
      shared::Broadcaster& set;
      const std::shared_ptr<WsConnection>& conn;
      ~Exit() {
        pingStop.request_stop();
        set.Remove(conn);
      }
    } exit{pingStop, *broadcaster, conn};

    helpers::SafeGo("ws.pingLoop", [conn, stop = pingStop.get_token()] { pingLoop(conn, stop); });

    const WsReadEnd end = conn->ReadUntilError();
    // A close from the client is worth a line unless it is going away; a
    // dropped connection (1006), a deadline, an over-long message and this
    // side's own close are not.
    if (end.closeCode && *end.closeCode != 1001 && *end.closeCode != 1006) {
      helpers::LogWarn("Websocket read error", {{"err", end.text}});
    }
    return {};
  };
}

}  // namespace web
