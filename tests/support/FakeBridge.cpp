/*
 * Serves one HTTP request per connection for device-client tests. serve reads the head and a body
 * of Content-Length bytes, logs the request under mu_ and wakes WaitRequests. It then either lets
 * answer build a reply from the switch, follow and value tables or plays the reply scripted for
 * the request's "METHOD target" line. Setters and readers share these tables with serve through
 * mu_. The destructor raises stopping_ so a dripping reply ends before the server stops.
 */
#include "support/FakeBridge.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

namespace testsupport {

namespace {

std::string StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Every head closes the connection, so a client reads one response per connection; `extra` header
// lines go before the blank line.
std::string Head(int status, std::size_t length, const std::string& extra = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
         "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n" + extra + "\r\n";
}

}  // namespace

FakeBridge::FakeBridge(std::uint16_t port) : server_("fake bridge", port, [this](int fd) { serve(fd); }) {}

FakeBridge::~FakeBridge() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock and then notified, so a dripping reply leaves its 100 ms wait at once.
    stopping_ = true;
  }
  cv_.notify_all();
  server_.Stop();
}

void FakeBridge::serve(int fd) {
  std::string in;
  char buf[4096];
  std::size_t headEnd = std::string::npos;
  // Reads until the blank line that ends the head; a close before that leaves ok false, and
  // nothing is logged or sent.
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  Request req;
  bool ok = headEnd != std::string::npos;
  if (ok) {
    const std::size_t lineEnd = in.find("\r\n");
    const std::string line = in.substr(0, lineEnd);
    const std::size_t sp1 = line.find(' ');
    // Without a second space, sp2 is npos and the target runs to the end of the line.
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.headers = in.substr(lineEnd + 2, headEnd - lineEnd - 2);
    std::size_t length = 0;
    std::string lower = req.headers;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (const std::size_t at = lower.find("content-length:"); at != std::string::npos) {
      // 15 is the length of "content-length:", and strtoul skips the blanks after it; without the
      // header no body is waited for.
      length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
    }
    // Keeps body bytes that arrived with the head; reading stops early if the client closes.
    req.body = in.substr(headEnd + 4);
    while (req.body.size() < length) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
  }
  Reply scripted;
  std::string out;
  bool isScripted = false;
  if (ok) {
    std::lock_guard lock(mu_);
    log_.push_back(req);
    if (auto it = scripts_.find(req.method + " " + req.target); it != scripts_.end()) {
      scripted = it->second;
      isScripted = true;
    }
  }
  // Notified outside the lock, so a woken WaitRequests can take mu_ at once.
  cv_.notify_all();
  if (ok && !isScripted) {
    out = answer(req, nullptr);
    SendAll(fd, out);
  } else if (ok) {
    switch (scripted.mode) {
      case Reply::Mode::Normal: {
        // Content-Length counts the padding: body "{}" with size 1000 announces 1002 bytes.
        const std::size_t total = scripted.body.size() + scripted.size;
        SendAll(fd, Head(scripted.status, total));
        if (SendAll(fd, scripted.body) && scripted.size > 0) {
          // Padding goes out in 64 KiB blocks of spaces and stops when a send fails.
          const std::string chunk(64 * 1024, ' ');
          std::size_t left = scripted.size;
          while (left > 0 && SendAll(fd, std::string_view(chunk).substr(0, std::min(left, chunk.size())))) {
            left -= std::min(left, chunk.size());
          }
        }
        break;
      }
      case Reply::Mode::Drip: {
        // Headers at once, then one byte of the body every 100 ms.
        SendAll(fd, Head(scripted.status, 100000));
        std::unique_lock lock(mu_);
        std::size_t i = 0;
        while (!stopping_) {
          // mu_ is released during each send so test calls are not blocked; the wait ends early
          // once stopping_ is set.
          lock.unlock();
          const char c = i < scripted.body.size() ? scripted.body[i] : ' ';
          ++i;
          if (!SendAll(fd, std::string_view(&c, 1))) {
            lock.lock();
            break;
          }
          lock.lock();
          cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return stopping_; });
        }
        break;
      }
      case Reply::Mode::Silent: {
        // Keep the connection open and say nothing until the client gives up.
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        break;
      }
    }
  }
}

std::string FakeBridge::answer(const Request& req, Reply*) {
  std::lock_guard lock(mu_);
  const std::string& t = req.target;
  if (req.method == "POST") {
    for (const char* action : {"/turn_on", "/turn_off"}) {
      const std::string a(action);
      // Needs at least one character between the leading slash and the suffix:
      // "/switch/fan/turn_on" sets "switch/fan" on.
      if (t.size() > a.size() + 1 && t.compare(t.size() - a.size(), a.size(), a) == 0) {
        switches_[t.substr(1, t.size() - a.size() - 1)] = a == "/turn_on";
        return Head(200, 0);
      }
    }
    if (const std::size_t q = t.find("/set?value="); q != std::string::npos) {
      // "/number/temp/set?value=21.5" stores "21.5" under "number/temp"; 11 is the length of
      // "/set?value=".
      setPoints_[t.substr(1, q - 1)] = t.substr(q + 11);
      return Head(200, 0);
    }
    return Head(404, 0);
  }
  if (req.method == "GET") {
    const std::string object = t.substr(1);
    std::string body;
    // When a name is in more than one table, switches win over follows and follows win over plain
    // values.
    if (auto it = switches_.find(object); it != switches_.end()) {
      body = std::string("{\"value\":") + (it->second ? "true" : "false") + "}";
    } else if (auto f = follows_.find(object); f != follows_.end()) {
      auto sw = switches_.find(f->second.switchObject);
      // A follow whose switch is unknown answers offJson.
      body = "{\"value\":" + (sw != switches_.end() && sw->second ? f->second.onJson : f->second.offJson) + "}";
    } else if (auto v = values_.find(object); v != values_.end()) {
      body = "{\"value\":" + v->second + "}";
    } else {
      return Head(404, 0);
    }
    return Head(200, body.size(), "Content-Type: application/json\r\n") + body;
  }
  // Methods other than POST and GET get 404.
  return Head(404, 0);
}

void FakeBridge::SetSwitch(const std::string& object, bool on) {
  std::lock_guard lock(mu_);
  switches_[object] = on;
}

std::optional<bool> FakeBridge::Switch(const std::string& object) const {
  std::lock_guard lock(mu_);
  auto it = switches_.find(object);
  if (it == switches_.end()) return std::nullopt;
  return it->second;
}

void FakeBridge::SetValue(const std::string& object, const std::string& json) {
  std::lock_guard lock(mu_);
  values_[object] = json;
}

void FakeBridge::SetValueBySwitch(const std::string& object, const std::string& switchObject,
                                  const std::string& offJson, const std::string& onJson) {
  std::lock_guard lock(mu_);
  follows_[object] = Follow{switchObject, offJson, onJson};
}

std::optional<std::string> FakeBridge::SetPoint(const std::string& object) const {
  std::lock_guard lock(mu_);
  auto it = setPoints_.find(object);
  if (it == setPoints_.end()) return std::nullopt;
  return it->second;
}

void FakeBridge::Script(const std::string& requestLine, Reply reply) {
  std::lock_guard lock(mu_);
  scripts_[requestLine] = std::move(reply);
}

void FakeBridge::ClearScripts() {
  std::lock_guard lock(mu_);
  scripts_.clear();
}

std::vector<std::string> FakeBridge::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : log_) out.push_back(r.method + " " + r.target);
  return out;
}

std::vector<FakeBridge::Request> FakeBridge::Requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

void FakeBridge::ClearLog() {
  std::lock_guard lock(mu_);
  log_.clear();
}

bool FakeBridge::WaitRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Returns true once n requests have been logged since the last ClearLog, and false if the
  // time-out passes first.
  return cv_.wait_for(lock, timeout, [&] { return log_.size() >= n; });
}

}  // namespace testsupport
