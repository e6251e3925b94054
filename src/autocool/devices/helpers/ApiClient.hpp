#pragma once

// The client of the device bridge: an HTTP service on the instrument network
// that exposes each switch, sensor and set-point of a device under a path of
// its own and answers with small JSON objects ({"value": ...}).
//
// Every request is one exchange on a fresh connection, bounded as a whole by
// the time-out (connecting, sending, the status and the body). Only plain
// HTTP to the numeric address is used: no proxy from the environment, no
// redirects followed, and at most kMaxReplyBody bytes of a reply body read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "autocool/Reading.hpp"
#include "helpers/Error.hpp"
#include "helpers/Json.hpp"

namespace autocool::devices::helpers {

inline constexpr std::chrono::milliseconds kBridgeTimeout{5000};
inline constexpr std::size_t kMaxReplyBody = 64 * 1024;

// Prepares the HTTP transport of the process. The program calls it once,
// before any thread starts; further calls do nothing.
void InitHttpTransport();

// The reply of every GET: one member "value" (matched regardless of case),
// any JSON value; other members are ignored. A missing member reads as null.
struct GetFormat {
  ::helpers::json::Value Value;
};
::helpers::Error Decode(const ::helpers::json::Value& v, GetFormat& out);

class ApiClient {
 public:
  // `url`: "http://<host>:<port>", no trailing slash.
  ApiClient(std::string url, std::chrono::milliseconds timeout);

  const std::string& URL() const { return url; }

  // GET <url>/<object>: status 200 and a JSON object whose member "value"
  // is returned. Text after the first JSON value of the body is not read.
  ::helpers::Result<::helpers::json::Value> Get(std::string_view object) const;
  // POST <url>/<object>/<action> without a body: status 200. The reply body
  // is not read. An action may carry a query ("set?value=2400").
  ::helpers::Error Post(std::string_view object, std::string_view action) const;

 private:
  std::string url;
  std::chrono::milliseconds timeout_;
};

// `address` must be a numeric IP address (its parser's error otherwise);
// `port` 1..65535.
::helpers::Result<ApiClient> NewApiClient(std::string_view address, std::int64_t port,
                                          std::chrono::milliseconds timeout = kBridgeTimeout);

// The value must be a JSON boolean: "could not parse value to bool" otherwise.
::helpers::Result<bool> ValueToBool(const ::helpers::json::Value& v);
// The value must be a finite JSON number: "could not parse value to float"
// otherwise (the caller reports 0 with it).
::helpers::Result<double> ValueToFloat(const ::helpers::json::Value& v);

// The action words of the switches: on "turn_on", off "turn_off". One table
// for the process, never changed.
class ActionWords {
 public:
  std::string_view operator[](bool on) const { return on ? "turn_on" : "turn_off"; }
};
const ActionWords& StateString();

// The three kinds of bridge request that the drivers make.
// Switch an object on or off (POST "<object>/turn_on" or ".../turn_off").
::helpers::Error SetSwitch(const ApiClient& client, std::string_view object, bool on);
// Read a switch: a GET whose value must be a JSON boolean; off with any failure.
Reading<bool> GetSwitch(const ApiClient& client, std::string_view object);
// Read a sensor: a GET whose value must be a JSON number; 0 with any failure.
Reading<double> GetNumber(const ApiClient& client, std::string_view object);

// `text: err` when `err` is a failure; success otherwise.
inline ::helpers::Error WrapFailure(const char* text, ::helpers::Error err) {
  return err ? ::helpers::Error(text, std::move(err)) : ::helpers::Error();
}

// A driver of kind T on the bridge at `address`:`port`, built as T(client,
// args...); the bridge client's error when the address is refused.
template <class T, class... Args>
::helpers::Result<std::shared_ptr<T>> NewBridgeDevice(std::string_view address, std::int64_t port,
                                                      std::chrono::milliseconds timeout, Args&&... args) {
  auto client = NewApiClient(address, port, timeout);
  if (!client) return client.Err();
  return std::make_shared<T>(std::move(*client), std::forward<Args>(args)...);
}

}  // namespace autocool::devices::helpers
