#include "web/EventStreams.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "helpers/Chan.hpp"
#include "helpers/Log.hpp"
#include "shared/AppContext.hpp"

namespace web {

namespace {

void EventHeaders(Context& c) {
  c.SetHeader("Content-Type", "text/event-stream");
  c.SetHeader("Cache-Control", "no-cache");
  c.SetHeader("Connection", "keep-alive");
}

// Waits `d` unless the stop is requested first; false when it was.
bool SleepUnlessStopped(std::chrono::steady_clock::duration d, std::stop_token st) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, st, d, [] { return false; }) && !st.stop_requested();
}

}  // namespace

helpers::Error HeartBeatHandler(Context& c) {
  EventHeaders(c);
  helpers::LogInfo("Client connected for SSE heartbeat");
  c.Stream(200, [](StreamWriter& w) {
    while (true) {
      if (helpers::Error e = w.Write(":heartbeat\n\n")) {
        helpers::LogWarn("error writing heartbeat (client disconnected?): " + e.Text() + "\n");
        break;
      }
      if (helpers::Error e = w.Flush()) {
        helpers::LogWarn("Error flushing writer (client disconnected?): " + e.Text() + "\n");
        break;
      }
      if (!SleepUnlessStopped(kHeartbeatInterval, w.ShutdownToken())) break;
    }
    helpers::LogInfo("SSE heartbeat connection closed for a client");
  });
  return {};
}

Handler TerminalOutputHandlerAdapter(shared::AppContext& app) {
  return [&app](Context& c) -> helpers::Error {
    EventHeaders(c);
    helpers::LogInfo("Client connected for SSE Terminal");
    std::shared_ptr<shared::Upgrader> upgrader = app.Upgrader;
    c.Stream(200, [upgrader](StreamWriter& w) {
      helpers::LogInfo("Starting SSE stream writer");
      auto lines = std::make_shared<helpers::Chan<std::string>>(kTerminalQueue);
      auto wake = std::make_shared<helpers::Notifier>();
      lines->Subscribe(wake);
      shared::Upgrader::EndSignal end = upgrader->AddClient(lines);
      end->Subscribe(wake);
      std::stop_callback onShutdown(w.ShutdownToken(), [wake] { wake->Notify(); });
      // Lines queued before the end are written first: the end is taken only
      // from an empty line queue.
      while (!w.ShutdownToken().stop_requested()) {
        const std::uint64_t seen = wake->Generation();
        if (auto line = lines->TryRecv()) {
          if (w.Write("data: " + *line + "\n\n") || w.Flush()) break;
          continue;
        }
        if (end->TryRecv() || end->Closed()) break;
        wake->WaitChange(seen, w.ShutdownToken());
      }
      helpers::LogInfo("SSE connection closed, cleaning up client");
      upgrader->RemoveClient(lines);
    });
    return {};
  };
}

}  // namespace web
