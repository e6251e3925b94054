/*
 * Carries out the device bridge's HTTP exchanges with libcurl. Perform builds one easy handle per
 * request, and its header and body callbacks fill an Exchange. Get and Post then turn the
 * resulting Outcome into an error or into the decoded "value". When the body is not wanted,
 * OnHeader ends the transfer right after the final header block, and Perform reports that as a
 * plain status rather than a transport error. GetSwitch and GetNumber add the boolean and number
 * checks on top of Get and return a fallback value with any failure.
 */
#include "autocool/devices/helpers/ApiClient.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <utility>

#include "autocool/devices/helpers/DeviceAddress.hpp"
#include "helpers/Log.hpp"

namespace autocool::devices::helpers {

namespace {

using ::helpers::Error;

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Appends `line` to `list`; on failure frees the list and gives null.
curl_slist* AppendOrFree(curl_slist* list, const char* line) {
  curl_slist* grown = curl_slist_append(list, line);
  // The caller has already released ownership of `list` before this call, so on failure the old
  // list has to be freed here or it would leak.
  if (grown == nullptr) curl_slist_free_all(list);
  return grown;
}

// What one exchange has seen so far.
struct Exchange {
  bool readBody = false;  // GET with status 200: the body is wanted
  // An interim status line such as "HTTP/1.1 100 Continue" is overwritten by the later final one.
  long status = 0;        // of the last status line
  bool headerDone = false;
  // Marks a stop made on purpose by OnHeader, so that Perform can tell it from a real failure; the
  // transport reports it as a write error.
  bool stoppedAfterHeader = false;
  bool tooLarge = false;
  std::string body;
};

// Header lines, one per call. At the end of the final header block the
// exchange stops unless the body is wanted: a POST reply's body is never
// read, and neither is the body of a GET that failed by its status.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  // "HTTP/1.1 404 Not Found" yields 404, because from_chars stops at the next space. A line with
  // no space or no digits leaves the code at 0.
  if (line.starts_with("HTTP/")) {
    const std::size_t sp = line.find(' ');
    long code = 0;
    if (sp != std::string_view::npos) {
      const char* first = line.data() + sp + 1;
      const char* last = line.data() + line.size();
      std::from_chars(first, last, code);
    }
    ex->status = code;
    return n;
  }
  // A blank line ends a header block. Requiring a status of at least 200 skips the block of an
  // interim 1xx reply, which another status line follows.
  if ((line == "\r\n" || line == "\n") && ex->status >= 200) {
    ex->headerDone = true;
    if (!ex->readBody || ex->status != 200) {
      ex->stoppedAfterHeader = true;
      // Accepting fewer bytes than offered makes libcurl abort the transfer, and
      // stoppedAfterHeader keeps that abort from counting as an error.
      return 0;  // ends the transfer here
    }
  }
  return n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // Body bytes that arrive when no body is wanted abort the transfer instead of being kept.
  if (!ex->readBody) return 0;
  // With the 65536-byte cap, 60000 bytes already held plus a chunk of 8000 gives 68000, so the
  // whole chunk is refused and nothing partial is appended.
  if (ex->body.size() + n > kMaxReplyBody) {
    ex->tooLarge = true;
    return 0;
  }
  ex->body.append(data, n);
  return n;
}

struct Outcome {
  Error err;
  long status = 0;
  std::string body;
};

// Returns either an error prefixed with "<method> <url>", or the status with the body. An exchange
// stopped after its header returns no error and an empty body.
Outcome Perform(const std::string& target, bool post, std::chrono::milliseconds timeout) {
  Outcome out;
  const char* method = post ? "POST" : "GET";
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) {
    out.err = Error(std::string(method) + " " + target, Error("cannot create an HTTP request"));
    return out;
  }
  Exchange ex;
  ex.readBody = !post;
  // Zeroed so that an empty first character shows libcurl wrote no detail.
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  // Only the http scheme is accepted.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which matters when requests run on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // 0 would mean "no time-out" to the transport.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(timeout.count())));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // The transport's own "Accept: */*", and on a POST its form "Content-Type",
  // are left out: a request carries the host, and a POST its empty length.
  std::unique_ptr<curl_slist, SlistDeleter> headers(AppendOrFree(nullptr, "Accept:"));
  // An empty "Content-Type:" drops the form type that libcurl would add to a POST. On failure
  // AppendOrFree has already freed the list, so the reset to null leaves nothing owned.
  if (headers && post) headers.reset(AppendOrFree(headers.release(), "Content-Type:"));
  if (!headers) {
    out.err = Error(std::string(method) + " " + target, Error("cannot create an HTTP request"));
    return out;
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // An empty field string with size 0 sends "Content-Length: 0" and no body.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
  }
  const CURLcode rc = curl_easy_perform(c);
  // Checked before `rc`, since a deliberate stop still makes `rc` a write error.
  if (ex.stoppedAfterHeader) {
    out.status = ex.status;
    return out;
  }
  // Also checked before `rc`, so the size limit is reported instead of the generic write error.
  if (ex.tooLarge) {
    out.err = Error(std::string(method) + " " + target,
                    Error("reply body larger than " + std::to_string(kMaxReplyBody) + " bytes"));
    return out;
  }
  if (rc != CURLE_OK) {
    // The error buffer usually names the host or the cause, so it is preferred to the generic text
    // for the code.
    const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    out.err = Error(std::string(method) + " " + target, Error(detail));
    return out;
  }
  out.status = ex.status;
  out.body = std::move(ex.body);
  return out;
}

Error StatusError(long status) { return Error("received status code " + std::to_string(status)); }

}  // namespace

void InitHttpTransport() {
  static std::once_flag once;
  // call_once makes repeated or concurrent calls perform libcurl's global setup only once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error Decode(const ::helpers::json::Value& v, GetFormat& out) {
  ::helpers::json::ObjectReader r(v);
  // When "value" is absent, out.Value keeps its default, which the header describes as null.
  if (const ::helpers::json::Value* m = r.Raw("value")) out.Value = *m;
  return r.Err();
}

ApiClient::ApiClient(std::string url, std::chrono::milliseconds timeout) : url(std::move(url)), timeout_(timeout) {}

::helpers::Result<::helpers::json::Value> ApiClient::Get(std::string_view object) const {
  const std::string target = url + "/" + std::string(object);
  Outcome o = Perform(target, false, timeout_);
  if (o.err) return o.err;
  // Any status other than 200 fails, a 3xx included, because redirects are not followed.
  if (o.status != 200) return StatusError(o.status);
  auto parsed = ::helpers::json::ParseFirst(o.body);
  if (!parsed) return parsed.Err();
  GetFormat reply;
  if (Error e = Decode(*parsed, reply)) return e;
  return std::move(reply.Value);
}

Error ApiClient::Post(std::string_view object, std::string_view action) const {
  // For example, "number/backing_pump" with "set?value=2400" gives
  // ".../number/backing_pump/set?value=2400".
  const std::string target = url + "/" + std::string(object) + "/" + std::string(action);
  ::helpers::LogDebug("POST URL", {{"url", target}});
  Outcome o = Perform(target, true, timeout_);
  if (o.err) return o.err;
  if (o.status != 200) return StatusError(o.status);
  return {};
}

::helpers::Result<ApiClient> NewApiClient(std::string_view address, std::int64_t port,
                                          std::chrono::milliseconds timeout) {
  auto addr = ParseDeviceAddress(address);
  if (!addr) return addr.Err();
  if (port < 1 || port > 65535) return Error("invalid port: " + std::to_string(port));
  const std::string host = addr->V6 ? "[" + addr->Text + "]" : addr->Text;
  return ApiClient("http://" + host + ":" + std::to_string(port), timeout);
}

::helpers::Result<bool> ValueToBool(const ::helpers::json::Value& v) {
  if (v.kind != ::helpers::json::Value::Kind::Bool) return Error("could not parse value to bool");
  return v.boolean;
}

::helpers::Result<double> ValueToFloat(const ::helpers::json::Value& v) {
  double out = 0;
  // A failing Decode returns a truthy Error, so either check leads to the same message.
  if (v.kind != ::helpers::json::Value::Kind::Number || ::helpers::json::Decode(v, out)) {
    return Error("could not parse value to float");
  }
  return out;
}

const ActionWords& StateString() {
  // A function-local static is constructed once, even with concurrent first calls, and lives until
  // exit, so references to it stay valid.
  static const ActionWords words;
  return words;
}

Error SetSwitch(const ApiClient& client, std::string_view object, bool on) {
  return client.Post(object, StateString()[on]);
}

Reading<bool> GetSwitch(const ApiClient& client, std::string_view object) {
  auto v = client.Get(object);
  // Every failure reads as false ("off") together with its error.
  if (!v) return {false, v.Err()};
  auto b = ValueToBool(*v);
  if (!b) return {false, b.Err()};
  return {*b, {}};
}

Reading<double> GetNumber(const ApiClient& client, std::string_view object) {
  auto v = client.Get(object);
  if (!v) return {0, v.Err()};
  auto f = ValueToFloat(*v);
  if (!f) return {0, f.Err()};
  return {*f, {}};
}

}  // namespace autocool::devices::helpers
