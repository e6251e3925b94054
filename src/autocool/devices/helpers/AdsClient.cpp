/*
 * Talks ADS over TCP to a controller. Connect opens the socket within the connect timeout, makes
 * it blocking with a send timeout and starts a reader thread that owns all receiving. Each request
 * takes a fresh invoke id and a pending slot, writes its frame under writeMu and waits on cv until
 * the reader fills the slot, the connection fails or the request timeout passes. ReadSymbol and
 * WriteSymbol chain these requests (symbol info, handle, value, release), and AdsValueToText and
 * AdsTextToValue convert between text and the little-endian bytes of the symbol's type.
 */
#include "autocool/devices/helpers/AdsClient.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "autocool/devices/helpers/DeviceAddress.hpp"
#include "helpers/Chan.hpp"
#include "helpers/LittleEndian.hpp"
#include "helpers/SafeGo.hpp"

namespace autocool::devices::helpers {

using ::helpers::Error;

namespace {

// Commands and index groups of the protocol.
constexpr std::uint16_t kCmdRead = 2;
constexpr std::uint16_t kCmdWrite = 3;
constexpr std::uint16_t kCmdReadWrite = 9;
constexpr std::uint16_t kFlagRequest = 0x0004;  // ADS command over TCP
// Bit tested in a received frame's flags; frames without it are skipped by the reader.
constexpr std::uint16_t kFlagResponse = 0x0001;
constexpr std::uint32_t kGroupHandleByName = 0xF003;
constexpr std::uint32_t kGroupValueByHandle = 0xF005;
constexpr std::uint32_t kGroupReleaseHandle = 0xF006;
constexpr std::uint32_t kGroupSymbolInfoByNameEx = 0xF009;
// Size of the AMS header that follows the 6-byte TCP prefix; a command's data starts at this
// offset in each packet.
constexpr std::size_t kAmsHeader = 32;
constexpr std::uint32_t kMaxPacket = 1 << 20;  // a reply larger than this is a broken stream
constexpr std::uint32_t kSymbolInfoRead = 0xFFFF;

// ADS data type ids.
constexpr std::uint32_t kInt16 = 2, kInt32 = 3, kInt8 = 16, kUint8 = 17, kUint16 = 18, kUint32 = 19, kInt64 = 20,
                        kUint64 = 21, kString = 30, kBit = 33;

// Both appenders grow the buffer and write the value little-endian into the new bytes, so fields
// go out in call order.
void Put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.resize(b.size() + 2);
  ::helpers::le::PutU16(b.data() + b.size() - 2, v);
}
void Put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  b.resize(b.size() + 4);
  ::helpers::le::PutU32(b.data() + b.size() - 4, v);
}
using ::helpers::le::GetU16;
using ::helpers::le::GetU32;

// Reads errno when called, so callers build the text before any other system call can change
// errno.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Keeps reading until all n bytes arrived and retries on EINTR; an error or end of stream (0
// bytes) gives false, and a partial read is lost.
bool RecvAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

// Shared by the client and its reader thread, each holding a shared_ptr, so the reader may still
// use it after the AdsClient object is gone.
struct AdsClient::State {
  AdsOptions options;
  int fd = -1;
  std::mutex writeMu;  // one frame at a time on the wire

  // One slot per outstanding invoke id: the reader fills it, and the requesting thread moves it
  // out and erases it.
  struct Pending {
    bool done = false;
    std::uint32_t amsError = 0;
    std::vector<std::uint8_t> data;
  };
  std::mutex mu;
  std::condition_variable cv;
  // Once set, new requests fail at once with closeReason and every waiting request wakes.
  bool closed = false;
  bool shutDown = false;  // Close was called
  std::string closeReason;
  // Pre-incremented, so the first request carries id 1; the unsigned counter wraps after the last
  // value.
  std::uint32_t nextInvoke = 0;
  std::map<std::uint32_t, Pending> pending;
  // Closed by the reader thread as it exits; Close blocks on it.
  std::shared_ptr<::helpers::Chan<bool>> readerDone = std::make_shared<::helpers::Chan<bool>>();

  // The descriptor lives as long as the state, so a request still under way
  // never writes to a number the system has handed out again.
  ~State() {
    if (fd >= 0) ::close(fd);
  }

  // Only the first reason is kept, so a "malformed reply" is not overwritten by the later
  // "connection closed"; waiters are woken outside the lock.
  void fail(const std::string& reason) {
    {
      std::lock_guard lock(mu);
      if (!closed) {
        closed = true;
        closeReason = reason;
      }
    }
    cv.notify_all();
  }

  // Each frame is a 6-byte prefix holding the length at offset 2, then the packet: flags at 18,
  // data length at 20, error at 24, invoke id at 28, data from 32. A reply carrying 12 data bytes
  // has length 44.
  void readLoop() {
    for (;;) {
      std::uint8_t head[6];
      if (!RecvAll(fd, head, sizeof head)) break;
      const std::uint32_t length = GetU32(head + 2);
      // Lengths below one header or above 1 MiB end the connection, since the stream can no longer
      // be framed.
      if (length < kAmsHeader || length > kMaxPacket) {
        fail("ads: malformed reply");
        break;
      }
      std::vector<std::uint8_t> packet(length);
      if (!RecvAll(fd, packet.data(), packet.size())) break;
      const std::uint16_t flags = GetU16(packet.data() + 18);
      const std::uint32_t dataLength = GetU32(packet.data() + 20);
      const std::uint32_t amsError = GetU32(packet.data() + 24);
      const std::uint32_t invoke = GetU32(packet.data() + 28);
      if ((flags & kFlagResponse) == 0) continue;  // nothing is served here
      // Keeps the copy below within the packet: a length-44 packet may declare at most 12 data
      // bytes.
      if (dataLength > length - kAmsHeader) {
        fail("ads: malformed reply");
        break;
      }
      {
        std::lock_guard lock(mu);
        auto it = pending.find(invoke);
        if (it == pending.end()) continue;  // late reply of a request that timed out
        // The slot is marked done under mu before the notify, so a waiter's predicate sees the
        // data together with the flag.
        it->second.done = true;
        it->second.amsError = amsError;
        it->second.data.assign(packet.begin() + kAmsHeader, packet.begin() + kAmsHeader + dataLength);
      }
      cv.notify_all();
    }
    // Reached on every exit: read error, end of stream, the shutdown from Close or a malformed
    // frame. The first recorded reason stays, and readerDone is raised last.
    fail("ads: connection closed");
    readerDone->Close();
  }
};

::helpers::Result<AmsNetId> ParseAmsNetId(std::string_view text) {
  // Accepts exactly six decimal numbers from 0 to 255 joined by dots and nothing more.
  // "10.0.0.1.1.1" parses; "10.0.0.1.1", "10.0.0.1.1.1." and "300.0.0.1.1.1" fail. A leading sign
  // or space is rejected by from_chars.
  const Error bad("ads: invalid AMS Net ID \"" + std::string(text) + "\"");
  AmsNetId out;
  std::size_t part = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (; part < 6; ++part) {
    unsigned v = 0;
    const auto res = std::from_chars(p, end, v);
    if (res.ec != std::errc{} || res.ptr == p || v > 255) return bad;
    out.Bytes[part] = static_cast<std::uint8_t>(v);
    p = res.ptr;
    if (part < 5) {
      if (p == end || *p != '.') return bad;
      ++p;
    }
  }
  if (p != end) return bad;
  return out;
}

// Gives "ads: error 0x710 (symbol not found)" for a listed code and just the hex, as in "ads:
// error 0x1234", for any other.
std::string AdsErrorText(std::uint32_t code) {
  const char* what = nullptr;
  switch (code) {
    case 0x6:
      what = "target port not found";
      break;
    case 0x7:
      what = "target machine not found";
      break;
    case 0x701:
      what = "service not supported";
      break;
    case 0x702:
      what = "invalid index group";
      break;
    case 0x703:
      what = "invalid index offset";
      break;
    case 0x704:
      what = "reading or writing not permitted";
      break;
    case 0x705:
      what = "parameter size not correct";
      break;
    case 0x706:
      what = "invalid data values";
      break;
    case 0x707:
      what = "device not ready";
      break;
    case 0x710:
      what = "symbol not found";
      break;
    case 0x711:
      what = "symbol version invalid";
      break;
    case 0x745:
      what = "timeout";
      break;
    default:
      break;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%X", code);
  std::string out = std::string("ads: error ") + hex;
  if (what) out += std::string(" (") + what + ")";
  return out;
}

::helpers::Result<std::shared_ptr<AdsClient>> AdsClient::Connect(const AdsOptions& options) {
  auto addr = ParseDeviceAddress(options.Address);
  if (!addr) return addr.Err();
  // Only IPv4 is supported because the socket and address below are AF_INET.
  if (addr->V6) return Error("ads: only IPv4 controllers are supported");
  const std::string where = "ads: connect " + addr->Text + ":" + std::to_string(options.TcpPort);
  // Non-blocking at first, so the connect can be bounded by poll instead of the system's own
  // connect timeout.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error(Errno("ads: socket"));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(options.TcpPort);
  ::inet_pton(AF_INET, addr->Text.c_str(), &sa.sin_addr);
  // A connect that completes at once skips the wait; EINPROGRESS means it is still under way.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) {
      const std::string err = Errno(where.c_str());
      ::close(fd);
      return Error(err);
    }
    pollfd pfd{fd, POLLOUT, 0};
    // Waits up to ConnectTimeout milliseconds for writability; a poll error is reported as a
    // timeout too.
    const int ready = ::poll(&pfd, 1, static_cast<int>(options.ConnectTimeout.count()));
    int soError = 0;
    socklen_t len = sizeof soError;
    if (ready <= 0) {
      ::close(fd);
      return Error(where + ": timed out");
    }
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
    if (soError != 0) {
      ::close(fd);
      return Error(where + ": " + std::strerror(soError));
    }
  }
  // Blocking from here on; a send that cannot go out in time fails.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // TCP_NODELAY sends each small request frame at once instead of holding it back.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{};
  // RequestTimeout is split into seconds and microseconds: 5000 ms gives 5 s and 0 µs, and 1500 ms
  // gives 1 s and 500000 µs. Only sends get this timeout; the reader's receives block until data
  // or shutdown.
  tv.tv_sec = static_cast<time_t>(options.RequestTimeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((options.RequestTimeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  auto state = std::make_shared<State>();
  state->options = options;
  state->fd = fd;
  ::helpers::SafeGo("ads.readLoop", [state] { state->readLoop(); });
  return std::shared_ptr<AdsClient>(new AdsClient(std::move(state)));
}

AdsClient::~AdsClient() { Close(); }

// The shutDown flag makes later calls return at once. Marking the state failed first wakes waiting
// requests; the socket shutdown ends the reader's blocking recv, and the wait on readerDone makes
// Close return only after the reader exits.
void AdsClient::Close() {
  {
    std::lock_guard lock(st_->mu);
    if (st_->shutDown) return;
    st_->shutDown = true;
  }
  st_->fail("ads: connection closed");
  ::shutdown(st_->fd, SHUT_RDWR);
  (void)st_->readerDone->Recv();
}

::helpers::Result<std::vector<std::uint8_t>> AdsClient::request(std::uint16_t command,
                                                                const std::vector<std::uint8_t>& data) {
  // The slot is created before the frame goes out, so a reply that arrives at once already finds
  // it.
  State& s = *st_;
  std::uint32_t invoke = 0;
  int fd = -1;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return Error(s.closeReason);
    invoke = ++s.nextInvoke;
    s.pending[invoke];
  }
  fd = s.fd;
  // The frame is the 6-byte prefix (2 zero bytes and the packet length), the 32-byte header
  // (target ID and port, source ID and port, command, flags, data length, error 0, invoke id) and
  // the data.
  std::vector<std::uint8_t> frame;
  frame.reserve(6 + kAmsHeader + data.size());
  Put16(frame, 0);
  Put32(frame, static_cast<std::uint32_t>(kAmsHeader + data.size()));
  frame.insert(frame.end(), s.options.Target.Bytes.begin(), s.options.Target.Bytes.end());
  Put16(frame, s.options.TargetPort);
  frame.insert(frame.end(), s.options.Source.Bytes.begin(), s.options.Source.Bytes.end());
  Put16(frame, s.options.SourcePort);
  Put16(frame, command);
  Put16(frame, kFlagRequest);
  Put32(frame, static_cast<std::uint32_t>(data.size()));
  Put32(frame, 0);
  Put32(frame, invoke);
  frame.insert(frame.end(), data.begin(), data.end());

  // Drops the slot when sending fails, so no reply is awaited for it.
  const auto forget = [&] {
    std::lock_guard lock(s.mu);
    s.pending.erase(invoke);
  };
  {
    // Serializes whole frames, so concurrent requests never interleave their bytes on the stream.
    std::lock_guard lock(s.writeMu);
    std::size_t sent = 0;
    while (sent < frame.size()) {
      const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // EAGAIN or EWOULDBLOCK here means the send timeout set in Connect ran out.
        const std::string err =
            n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? "ads: request timed out" : Errno("ads: send");
        forget();
        return Error(err);
      }
      sent += static_cast<std::size_t>(n);
    }
  }

  std::unique_lock lock(s.mu);
  // The request timeout counts from after the frame went out.
  const auto deadline = std::chrono::steady_clock::now() + s.options.RequestTimeout;
  s.cv.wait_until(lock, deadline, [&] { return s.pending[invoke].done || s.closed; });
  // The slot is taken out and erased on every path, so a reply arriving after a timeout hits no
  // slot and is dropped by the reader.
  State::Pending reply = std::move(s.pending[invoke]);
  s.pending.erase(invoke);
  // An unanswered request reports the connection's failure reason if one was recorded, and a
  // timeout otherwise.
  if (!reply.done) return Error(s.closed ? s.closeReason : "ads: request timed out");
  lock.unlock();
  // The AMS header error is checked first, then the ADS result in the first 4 data bytes; the
  // returned data still starts with that result field, which callers skip.
  if (reply.amsError != 0) return Error(AdsErrorText(reply.amsError));
  if (reply.data.size() < 4) return Error("ads: malformed reply");
  if (const std::uint32_t result = GetU32(reply.data.data())) return Error(AdsErrorText(result));
  return reply.data;
}

::helpers::Result<AdsSymbol> AdsClient::SymbolInfo(std::string_view name) {
  // A read-write request: index group, offset 0, read length, write length and the name. The reply
  // is result, length and then the symbol entry.
  std::vector<std::uint8_t> req;
  Put32(req, kGroupSymbolInfoByNameEx);
  Put32(req, 0);
  Put32(req, kSymbolInfoRead);
  Put32(req, static_cast<std::uint32_t>(name.size()));
  req.insert(req.end(), name.begin(), name.end());
  auto reply = request(kCmdReadWrite, req);
  if (!reply) return reply.Err();
  const std::vector<std::uint8_t>& r = *reply;
  // result, length, then the entry: length, group, offset, size, type, flags,
  // name length, type length, comment length, name, type, comment.
  if (r.size() < 8 + 30) return Error("ads: malformed symbol entry");
  const std::uint8_t* e = r.data() + 8;
  AdsSymbol out;
  out.Size = GetU32(e + 12);
  out.DataType = GetU32(e + 16);
  const std::size_t nameLen = GetU16(e + 24);
  const std::size_t typeLen = GetU16(e + 26);
  const std::size_t typeAt = 30 + nameLen + 1;
  // The type name is read only when it lies wholly inside the reply; otherwise it stays empty.
  // With a 10-byte name it starts at entry offset 41.
  if (8 + typeAt + typeLen <= r.size()) out.TypeName.assign(reinterpret_cast<const char*>(e + typeAt), typeLen);
  return out;
}

::helpers::Result<std::uint32_t> AdsClient::GetHandle(std::string_view name) {
  // Asks for 4 bytes back; the reply must carry the result, a length of at least 4 and then the
  // handle at offset 8.
  std::vector<std::uint8_t> req;
  Put32(req, kGroupHandleByName);
  Put32(req, 0);
  Put32(req, 4);
  Put32(req, static_cast<std::uint32_t>(name.size()));
  req.insert(req.end(), name.begin(), name.end());
  auto reply = request(kCmdReadWrite, req);
  if (!reply) return reply.Err();
  if (reply->size() < 12 || GetU32(reply->data() + 4) < 4) return Error("ads: malformed handle reply");
  return GetU32(reply->data() + 8);
}

::helpers::Result<std::vector<std::uint8_t>> AdsClient::ReadByHandle(std::uint32_t handle, std::uint32_t size) {
  std::vector<std::uint8_t> req;
  Put32(req, kGroupValueByHandle);
  Put32(req, handle);
  Put32(req, size);
  auto reply = request(kCmdRead, req);
  if (!reply) return reply.Err();
  if (reply->size() < 8) return Error("ads: malformed read reply");
  // Returns as many bytes as the reply declares, which may differ from the size asked for.
  const std::uint32_t length = GetU32(reply->data() + 4);
  if (length > reply->size() - 8) return Error("ads: malformed read reply");
  return std::vector<std::uint8_t>(reply->begin() + 8, reply->begin() + 8 + length);
}

::helpers::Error AdsClient::WriteByHandle(std::uint32_t handle, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> req;
  Put32(req, kGroupValueByHandle);
  Put32(req, handle);
  Put32(req, static_cast<std::uint32_t>(data.size()));
  req.insert(req.end(), data.begin(), data.end());
  return request(kCmdWrite, req).Err();
}

::helpers::Error AdsClient::ReleaseHandle(std::uint32_t handle) {
  // The handle travels as the written data, with offset 0 and length 4.
  std::vector<std::uint8_t> req;
  Put32(req, kGroupReleaseHandle);
  Put32(req, 0);
  Put32(req, 4);
  Put32(req, handle);
  return request(kCmdWrite, req).Err();
}

::helpers::Result<std::string> AdsClient::ReadSymbol(std::string_view name) {
  // Takes four requests. The handle is released even when the read fails, the release's own error
  // is ignored, and a read error is reported over it.
  auto info = SymbolInfo(name);
  if (!info) return info.Err();
  auto handle = GetHandle(name);
  if (!handle) return handle.Err();
  auto data = ReadByHandle(*handle, info->Size);
  (void)ReleaseHandle(*handle);
  if (!data) return data.Err();
  return AdsValueToText(*info, *data);
}

::helpers::Error AdsClient::WriteSymbol(std::string_view name, std::string_view value) {
  auto info = SymbolInfo(name);
  if (!info) return info.Err();
  // The text is converted before a handle is taken, so an invalid value fails without a handle
  // request.
  auto bytes = AdsTextToValue(*info, value);
  if (!bytes) return bytes.Err();
  auto handle = GetHandle(name);
  if (!handle) return handle.Err();
  const Error err = WriteByHandle(*handle, *bytes);
  (void)ReleaseHandle(*handle);
  return err;
}

namespace {

struct IntType {
  std::uint32_t size;
  bool isSigned;
};

// Gives the byte width and signedness of each integer type id; any other id gives false.
bool IntegerType(std::uint32_t type, IntType& out) {
  switch (type) {
    case kInt8:
      out = {1, true};
      return true;
    case kUint8:
      out = {1, false};
      return true;
    case kInt16:
      out = {2, true};
      return true;
    case kUint16:
      out = {2, false};
      return true;
    case kInt32:
      out = {4, true};
      return true;
    case kUint32:
      out = {4, false};
      return true;
    case kInt64:
      out = {8, true};
      return true;
    case kUint64:
      out = {8, false};
      return true;
    default:
      return false;
  }
}

// Names the type id, with the type name added when the symbol entry carried one.
Error Unsupported(const AdsSymbol& s) {
  return Error("ads: unsupported data type " + std::to_string(s.DataType) +
               (s.TypeName.empty() ? std::string() : " (" + s.TypeName + ")"));
}

}  // namespace

::helpers::Result<std::string> AdsValueToText(const AdsSymbol& symbol, const std::vector<std::uint8_t>& data) {
  if (symbol.DataType == kString) {
    std::string text(data.begin(), data.end());
    // Cut at the first zero byte; data without one is returned whole.
    return text.substr(0, text.find('\0'));
  }
  if (symbol.DataType == kBit) {
    if (data.empty()) return Error("ads: empty value");
    // Any nonzero first byte reads as "1"; further bytes are ignored.
    return std::string(data[0] != 0 ? "1" : "0");
  }
  IntType t{};
  if (!IntegerType(symbol.DataType, t)) return Unsupported(symbol);
  if (data.size() < t.size) return Error("ads: short value");
  std::uint64_t u = 0;
  // Assembles the low t.size bytes little-endian; extra bytes in the data are ignored.
  for (std::uint32_t i = 0; i < t.size; ++i) u |= std::uint64_t{data[i]} << (8 * i);
  if (t.isSigned) {
    const unsigned shift = 64 - 8 * t.size;
    // Shifting the value to the top and back copies its sign bit: Int16 bytes FF FF give 0xFFFF,
    // shifted by 48 it reads as -1. For 8-byte types the shift is 0.
    const auto v = static_cast<std::int64_t>(u << shift) >> shift;  // sign-extend
    return std::to_string(v);
  }
  return std::to_string(u);
}

::helpers::Result<std::vector<std::uint8_t>> AdsTextToValue(const AdsSymbol& symbol, std::string_view text) {
  const Error bad("ads: invalid value \"" + std::string(text) + "\"");
  if (symbol.DataType == kString) {
    // The text and its terminating zero must fit the variable.
    if (text.size() + 1 > symbol.Size || text.find('\0') != std::string_view::npos) return bad;
    std::vector<std::uint8_t> out(symbol.Size, 0);
    std::copy(text.begin(), text.end(), out.begin());
    return out;
  }
  if (symbol.DataType == kBit) {
    if (text == "1") return std::vector<std::uint8_t>{1};
    if (text == "0") return std::vector<std::uint8_t>{0};
    return bad;
  }
  IntType t{};
  if (!IntegerType(symbol.DataType, t)) return Unsupported(symbol);
  std::uint64_t bits = 0;
  const char* end = text.data() + text.size();
  if (t.isSigned) {
    std::int64_t v = 0;
    const auto res = std::from_chars(text.data(), end, v);
    // The whole text must be a number: an empty text, a "+" sign, spaces or trailing characters
    // are refused.
    if (res.ec != std::errc{} || res.ptr != end || text.empty()) return bad;
    if (t.size < 8) {
      // For Int8 lim is 128, so -128 through 127 pass; Int64 needs no check because from_chars
      // already bounds it.
      const std::int64_t lim = std::int64_t{1} << (8 * t.size - 1);
      if (v < -lim || v >= lim) return bad;
    }
    bits = static_cast<std::uint64_t>(v);
  } else {
    const auto res = std::from_chars(text.data(), end, bits);
    if (res.ec != std::errc{} || res.ptr != end || text.empty()) return bad;
    // Values must fit the width: for Uint16, 65535 passes and 65536 fails.
    if (t.size < 8 && bits >= (std::uint64_t{1} << (8 * t.size))) return bad;
  }
  std::vector<std::uint8_t> out(t.size);
  // Two's complement bits written little-endian in t.size bytes: Int16 -2 becomes FE FF.
  for (std::uint32_t i = 0; i < t.size; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  return out;
}

}  // namespace autocool::devices::helpers
