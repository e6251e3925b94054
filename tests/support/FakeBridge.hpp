#pragma once

// A device bridge for tests: a small HTTP server on 127.0.0.1 with scripted
// device state and a log of every request it received.
//
// Without a script it behaves like a bridge: "POST /<switch>/turn_on" and
// ".../turn_off" set a switch, "POST /number/<name>/set?value=N" stores a
// set-point, and "GET /<object>" answers {"value": ...} with the switch state
// or the value set by the test (404 for an unknown object). A script replaces
// the answer to one request line ("GET /sensor/speed") with a fixed reply,
// a reply that drips one byte at a time, a huge reply, or silence.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/LoopbackTcpServer.hpp"

namespace testsupport {

class FakeBridge {
 public:
  struct Reply {
    enum class Mode { Normal, Drip, Silent };
    Reply(int status = 200, std::string body = {}, Mode mode = Mode::Normal, std::size_t size = 0)
        : status(status), body(std::move(body)), mode(mode), size(size) {}
    int status = 200;
    std::string body;
    Mode mode = Mode::Normal;
    std::size_t size = 0;  // Normal with size > 0: a body of this many bytes of JSON white space after `body`
  };
  struct Request {
    std::string method;
    std::string target;
    std::string headers;  // the header lines as received
    std::string body;
  };

  // port 0: an ephemeral port. Throws std::runtime_error when it cannot listen.
  explicit FakeBridge(std::uint16_t port = 0);
  ~FakeBridge();
  FakeBridge(const FakeBridge&) = delete;
  FakeBridge& operator=(const FakeBridge&) = delete;

  std::uint16_t Port() const { return server_.Port(); }

  void SetSwitch(const std::string& object, bool on);
  std::optional<bool> Switch(const std::string& object) const;
  // GET /<object> answers {"value": <json>}.
  void SetValue(const std::string& object, const std::string& json);
  // GET /<object> answers {"value": <offJson>} or {"value": <onJson>} by the
  // state of the switch `switchObject` (a sensor that follows its switch).
  void SetValueBySwitch(const std::string& object, const std::string& switchObject, const std::string& offJson,
                        const std::string& onJson);
  // The last set-point posted to "number/<name>", as its decimal text.
  std::optional<std::string> SetPoint(const std::string& object) const;

  // Every request with this line ("GET /sensor/speed") gets `reply`.
  void Script(const std::string& requestLine, Reply reply);
  void ClearScripts();

  // "METHOD target" of every request so far, in arrival order.
  std::vector<std::string> Lines() const;
  std::vector<Request> Requests() const;
  void ClearLog();
  bool WaitRequests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  void serve(int fd);
  std::string answer(const Request& req, Reply* scripted);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;  // ends a dripping reply
  std::map<std::string, bool> switches_;
  std::map<std::string, std::string> values_;
  std::map<std::string, std::string> setPoints_;
  struct Follow {
    std::string switchObject, offJson, onJson;
  };
  std::map<std::string, Follow> follows_;
  std::map<std::string, Reply> scripts_;
  std::vector<Request> log_;
  LoopbackTcpServer server_;  // last: its handlers use the members above
};

}  // namespace testsupport
