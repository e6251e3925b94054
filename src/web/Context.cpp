/*
 * Wraps one HTTP request for the handlers: the path and query are split once, and headers and
 * route params are read on demand. A response is set as one of several kinds (buffer, view, file,
 * open stream or taken over), and a later Respond-style call replaces an earlier one. Dispatch
 * runs RunFrom over the route list, and a handler can pass control to later routes with Next.
 * Defer, Blocking and ReadBody register a Responder with the session, so the answer can come after
 * the handler returns.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>

#include <boost/beast/core/file.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "helpers/Log.hpp"
#include "helpers/LogLimiter.hpp"
#include "web/HttpServer.hpp"
#include "web/HttpText.hpp"
#include "web/Router.hpp"
#include "web/Session.hpp"
#include "web/StreamState.hpp"

// One request and its response, as a handler sees them. A context lives on
// the worker thread that runs the handlers; the session writes the response
// once they have returned.
namespace web {

namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

namespace {

std::string_view Sv(beast::string_view s) { return {s.data(), s.size()}; }

// The error text is copied into a string before the local buffer goes out of scope.
std::string ErrnoText(int e) {
  char buf[256];
  return std::string(::strerror_r(e, buf, sizeof buf));
}

}  // namespace

Context::Context(RawRequest& req, std::stop_token shutdown, tcp::endpoint remote,
                 const std::vector<detail::Route>& routes, detail::Session* session, detail::Exchange* exchange)
    : req_(&req),
      shutdown_(std::move(shutdown)),
      remote_(remote),
      routes_(&routes),
      session_(session),
      exchange_(exchange) {
  // Splitting the target once here means Path and Query never parse it again. The routes vector is
  // held by pointer, so it must outlive the context.
  auto parts = text::SplitTarget(Target());
  path_ = std::move(parts.path);
  query_ = std::move(parts.query);
}

std::string_view Context::Method() const { return Sv(req_->method_string()); }

std::string_view Context::Target() const { return Sv(req_->target()); }

std::optional<std::string> Context::Query(std::string_view name) const { return text::QueryParam(query_, name); }

std::string Context::QueryValue(std::string_view name) const {
  auto v = Query(name);
  return v ? std::move(*v) : std::string();
}

// An absent header and one with an empty value both give an empty view. The view points into the
// request.
std::string_view Context::Header(std::string_view name) const {
  auto it = req_->find(beast::string_view(name.data(), name.size()));
  return it == req_->end() ? std::string_view{} : Sv(it->value());
}

// A linear search where the first matching name wins; a missing name gives an empty string.
std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

void Context::ReadBody(BodyReader reader) {
  // Without streamed pieces or a session, the reader is called twice: once with the whole body and
  // once with an empty view to mark the end. An empty body therefore gives two empty calls.
  if (!pieces_ || session_ == nullptr) {
    // A body read whole: it is all here already.
    reader(*this, std::string_view(req_->body()));
    reader(*this, std::string_view{});
    return;
  }
  laterPromise_ = Defer();
  bodyReader_ = std::move(reader);
}

std::shared_ptr<Responder> Context::Defer() {
  // Repeated calls share the responder while it is alive, and Promised runs only when a new one is
  // made. Without a session or an exchange there is nothing to defer, so this returns null.
  if (auto r = responder_.lock()) return r;
  if (session_ == nullptr || exchange_ == nullptr) return nullptr;
  session_->Promised(*exchange_);
  std::shared_ptr<Responder> r(
      new Responder(session_->weak_from_this(), exchange_->weak_from_this(), session_->IoKeeper()));
  responder_ = r;
  return r;
}

void Context::Blocking(std::function<void(Context&)> work) {
  // Without a session the work runs inline. Otherwise it is stored, and the deferred promise keeps
  // the exchange unanswered after the handler returns.
  if (session_ == nullptr) {
    work(*this);
    return;
  }
  laterPromise_ = Defer();
  blockingWork_ = std::move(work);
}

Responder::~Responder() {
  // Dropping the last reference always reports the exchange with no fill, even after Answer has
  // run. The report is skipped only when the session or the exchange is gone.
  auto s = session_.lock();
  auto e = request_.lock();
  if (s && e) s->Answered(*e, nullptr);
}

void Responder::Answer(const std::function<void(Context&)>& fill) {
  auto s = session_.lock();
  auto e = request_.lock();
  // The fill reaches the session only while both the session and the exchange still exist;
  // otherwise the answer is dropped.
  if (s && e) s->Answered(*e, fill);
}

std::stop_token Context::ClientGone() const {
  // Without an exchange the token is empty and never signals.
  return exchange_ == nullptr ? std::stop_token{} : exchange_->abandoned.get_token();
}

bool Context::IsWebSocketUpgrade() const { return beast::websocket::is_upgrade(*req_); }

void Context::SetHeader(std::string_view name, std::string_view value) {
  headers_.set(beast::string_view(name.data(), name.size()), beast::string_view(value.data(), value.size()));
}

void Context::Respond(unsigned status, std::string_view contentType, std::string body) {
  // Clearing the file and the view makes the last call decide the body. Headers set earlier stay,
  // and an empty contentType keeps any Content-Type already set.
  file_ = {};
  view_ = {};
  kind_ = Kind::Buffer;
  status_ = status;
  if (!contentType.empty()) SetHeader("Content-Type", contentType);
  body_ = std::move(body);
}

void Context::RespondView(unsigned status, std::string_view contentType, std::string_view body) {
  Respond(status, contentType, {});
  // The body is not copied, so the caller's memory must outlive the write.
  kind_ = Kind::View;
  view_ = body;
}

void Context::RespondText(unsigned status, std::string text) { Respond(status, text::kTextPlain, std::move(text)); }

void Context::SendFile(const std::filesystem::path& file, std::string_view attachmentName) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) {
      RespondText(404, "file not found");
    } else if (e == EACCES || e == EPERM) {
      RespondText(403, "forbidden");
    } else {
      RespondText(500, ErrnoText(e));
    }
    return;
  }
  struct stat st {};
  // A directory or other non-regular file is answered 404, the same as a missing one.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    RespondText(404, "file not found");
    return;
  }
  const std::string name = attachmentName.empty() ? file.filename().string() : std::string(attachmentName);
  std::string contentType(ContentTypeFor(name));
  if (contentType.empty()) {
    std::array<char, 512> head{};
    // pread leaves the file offset at zero, so the body still starts at the first byte. A failed
    // read sniffs an empty head.
    const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
    contentType = SniffContentType(std::string_view(head.data(), got > 0 ? static_cast<std::size_t>(got) : 0));
  }
  beast::file f;
  f.native_handle(fd);  // the file now owns the descriptor
  http::file_body::value_type body;
  boost::system::error_code ec;
  body.reset(std::move(f), ec);
  // The descriptor is owned by the file by now, so no close is needed on this path.
  if (ec) {
    RespondText(500, ec.message());
    return;
  }
  body_.clear();
  view_ = {};
  SetHeader("Content-Type", contentType);
  SetHeader("Last-Modified", HttpDate(st.st_mtime));
  if (!attachmentName.empty()) {
    std::string quoted;
    for (char c : attachmentName) {
      // For example, the name a"b becomes filename="a\"b".
      if (c == '"' || c == '\\') quoted.push_back('\\');
      quoted.push_back(c);
    }
    SetHeader("Content-Disposition", "attachment; filename=\"" + quoted + "\"");
  }
  kind_ = Kind::File;
  status_ = 200;
  file_ = std::move(body);
}

std::shared_ptr<StreamWriter> Context::OpenStream(unsigned status) {
  body_.clear();
  view_ = {};
  file_ = {};
  kind_ = Kind::OpenStream;
  status_ = status;
  if (session_ == nullptr) return nullptr;
  // The stream state is made once, so repeated calls return the same handle. Without a session the
  // kind is still set, but null is returned.
  if (!streamState_) {
    streamState_ = session_->NewStream();
    openStream_ = std::make_shared<detail::StreamHandle>(streamState_);
  }
  return openStream_;
}

boost::asio::any_io_executor Context::Executor() const {
  return session_ == nullptr ? boost::asio::any_io_executor{} : session_->Executor();
}

std::optional<TakenConnection> Context::TakeOver() {
  if (kind_ == Kind::TakenOver || session_ == nullptr) return std::nullopt;
  auto taken = session_->TakeOver(*req_);
  // On success the response is cleared and marked TakenOver, which ClearResponse and Dispatch then
  // leave untouched.
  if (taken) {
    ClearResponse();
    kind_ = Kind::TakenOver;
  }
  return taken;
}

void Context::ClearResponse() {
  if (kind_ == Kind::TakenOver) return;
  kind_ = Kind::None;
  status_ = 200;
  headers_.clear();
  body_.clear();
  view_ = {};
  file_ = {};
}

helpers::Error Context::RunFrom(std::size_t first) {
  std::vector<std::pair<std::string, std::string>> params;
  for (std::size_t i = first; i < routes_->size(); ++i) {
    const detail::Route& r = (*routes_)[i];
    if (!r.Matches(path_, params)) continue;
    // A route that matches the path but not the verb is skipped. Unless it is a prefix route, its
    // methods are collected for the Allow header.
    if (!r.Allows(Verb())) {
      if (!r.prefix) otherMethods_.insert(otherMethods_.end(), r.methods.begin(), r.methods.end());
      continue;
    }
    // Params are kept only for the route that runs.
    params_ = std::move(params);
    current_ = i;
    return r.handler(*this);
  }
  unhandled_ = true;
  return {};
}

// Resumes the search after the current route, so a handler can hand the request on.
helpers::Error Context::Next() { return RunFrom(current_ + 1); }

// Runs the routes and turns what they leave into an answer: an escaped
// exception or an unanswered error into 500, no route into 404 or 405.
void Context::Dispatch() {
  helpers::Error err;
  std::string failure;
  bool failed = false;
  try {
    err = RunFrom(0);
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
  } catch (...) {
    failed = true;
    failure = "unknown exception";
  }
  // An escaped exception is logged through the limiter, and any partial response is replaced by a
  // 500 unless the connection was taken over.
  if (failed) {
    helpers::LimitedError("http handler failed",
                          {{"method", Method()}, {"path", Path()}, {"err", std::string_view(failure)}});
    failed_ = true;
    if (kind_ == Kind::TakenOver) return;
    ClearResponse();
    RespondText(500, "internal server error");
    return;
  }
  // A handler that answered or deferred keeps its own response, even if it also returned an error.
  if (kind_ == Kind::TakenOver || Answered()) return;
  if (err) {
    failed_ = true;
    RespondText(500, err.Text());
    return;
  }
  if (unhandled_) {
    if (!otherMethods_.empty()) {
      std::vector<http::verb> allowed = otherMethods_;
      // Allowing GET implies HEAD. Sorting and unique then drop duplicates gathered from several
      // routes, ordered by the verb enum.
      if (std::find(allowed.begin(), allowed.end(), http::verb::get) != allowed.end()) {
        allowed.push_back(http::verb::head);
      }
      std::sort(allowed.begin(), allowed.end());
      allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
      std::string allow;
      for (auto v : allowed) {
        if (!allow.empty()) allow += ", ";
        allow += Sv(http::to_string(v));
      }
      SetHeader("Allow", allow);
      RespondText(405, "method not allowed");
    } else {
      RespondText(404, "not found");
    }
    return;
  }
  // A handled request with no answer and no error gets an empty 200 with no Content-Type.
  Respond(200, {}, {});
}

}  // namespace web
