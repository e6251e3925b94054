/*
 * Plays the controller side of AMS/TCP for client tests. serve reads each framed request, records
 * its addressing and passes the command and data to handle. handle looks names and handles up in
 * the variable table under mu_, logs one operation text and chooses to reply, drop or stay silent.
 * serve then wraps the reply data in a response header that swaps source and target and echoes the
 * invoke id, and sends it at once or holds it until the HoldReplies count is reached. The test
 * thread changes the shared tables through Define, FailWith, DropOn, SilentOn and HoldReplies
 * while connections run.
 */
#include "support/FakeAdsPeer.hpp"

#include <algorithm>

#include "helpers/LittleEndian.hpp"

namespace testsupport {

namespace {

using helpers::le::GetU16;
using helpers::le::GetU32;

// Grows the buffer first, then writes the little-endian value into the new tail bytes.
void Put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.resize(b.size() + 2);
  helpers::le::PutU16(b.data() + b.size() - 2, v);
}
void Put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  b.resize(b.size() + 4);
  helpers::le::PutU32(b.data() + b.size() - 4, v);
}

// For kString the value is the bytes up to the first NUL; for any other type it is the byte values
// in decimal joined by commas, so {1,0} gives "1,0".
std::string ValueText(std::uint32_t type, const std::vector<std::uint8_t>& v) {
  if (type == FakeAdsPeer::kString) {
    std::string s(v.begin(), v.end());
    return s.substr(0, s.find('\0'));
  }
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(v[i]);
  }
  return out;
}

}  // namespace

// Listens on port 0 and runs serve for each accepted connection.
FakeAdsPeer::FakeAdsPeer() : server_("fake ads peer", 0, [this](int fd) { serve(fd); }) {}

// Stops the server before the tables that serve and handle use are destroyed.
FakeAdsPeer::~FakeAdsPeer() { server_.Stop(); }

void FakeAdsPeer::serve(int fd) {
  // Holds replies withheld for HoldReplies; it is local, so holding works per connection and held
  // replies are lost when the connection ends.
  std::vector<std::vector<std::uint8_t>> held;
  for (;;) {
    std::uint8_t head[6];
    if (!RecvAll(fd, head, sizeof head)) break;
    // The 6-byte prefix carries, at offset 2, the length of the AMS packet that follows.
    const std::uint32_t length = GetU32(head + 2);
    std::vector<std::uint8_t> packet(length);
    // A packet shorter than the 32-byte AMS header, or a short read, ends the connection.
    if (length < 32 || !RecvAll(fd, packet.data(), length)) break;
    // AMS header offsets: target Net ID and port at 0..7, source at 8..15, command at 16, data
    // length at 20, invoke id at 28.
    const std::uint16_t cmd = GetU16(packet.data() + 16);
    const std::uint32_t dataLength = GetU32(packet.data() + 20);
    const std::uint32_t invoke = GetU32(packet.data() + 28);
    {
      std::lock_guard lock(mu_);
      std::copy(packet.begin(), packet.begin() + 6, last_.target.begin());
      last_.targetPort = GetU16(packet.data() + 6);
      std::copy(packet.begin() + 8, packet.begin() + 14, last_.source.begin());
      last_.sourcePort = GetU16(packet.data() + 14);
    }
    const std::vector<std::uint8_t> data(packet.begin() + 32,
                                         packet.begin() + 32 + std::min<std::size_t>(dataLength, length - 32));
    std::vector<std::uint8_t> reply;
    const Action action = handle(cmd, data, reply);
    // Drop closes the connection by leaving the loop; Silent goes on to the next request without
    // answering.
    if (action == Action::Drop) break;
    if (action == Action::Silent) continue;
    std::vector<std::uint8_t> frame;
    // The response is a zero reserved word and the total length, then the request's source as
    // target and its target as source, the same command, state flags 0x0005, data length, error 0
    // and the invoke id.
    Put16(frame, 0);
    Put32(frame, static_cast<std::uint32_t>(32 + reply.size()));
    frame.insert(frame.end(), packet.begin() + 8, packet.begin() + 16);  // back to the source
    frame.insert(frame.end(), packet.begin(), packet.begin() + 8);
    Put16(frame, cmd);
    Put16(frame, 0x0005);
    Put32(frame, static_cast<std::uint32_t>(reply.size()));
    Put32(frame, 0);
    Put32(frame, invoke);
    frame.insert(frame.end(), reply.begin(), reply.end());
    std::size_t hold = 0;
    {
      std::lock_guard lock(mu_);
      hold = hold_;
    }
    if (hold > 0) {
      held.push_back(std::move(frame));
      // With hold 2, reply A waits; when reply B arrives, B is sent before A.
      if (held.size() < hold) continue;
      bool ok = true;
      for (auto it = held.rbegin(); it != held.rend() && ok; ++it) ok = SendAll(fd, *it);
      held.clear();
      if (!ok) break;
      continue;
    }
    if (!SendAll(fd, frame)) break;
  }
}

FakeAdsPeer::Action FakeAdsPeer::handle(std::uint16_t cmd, const std::vector<std::uint8_t>& data,
                                        std::vector<std::uint8_t>& reply) {
  std::lock_guard lock(mu_);
  std::string op;
  std::string opKey;
  std::uint32_t code = 0;
  std::vector<std::uint8_t> out;
  // Fewer than 12 bytes cannot hold group, offset and length, so the connection is dropped without
  // logging.
  if (data.size() < 12) return Action::Drop;
  const std::uint32_t group = GetU32(data.data());
  const std::uint32_t offset = GetU32(data.data() + 4);
  // Command 9 data holds group, offset, read length and write length in 16 bytes, then the
  // variable name.
  if (cmd == 9 && data.size() >= 16) {
    const std::string name(data.begin() + 16, data.end());
    auto v = vars_.find(name);
    if (group == 0xF009) {
      opKey = op = "info " + name;
      if (v == vars_.end()) {
        code = 0x710;
      } else {
        const std::string typeName = v->second.type == kBool ? "BOOL" : v->second.type == kString ? "STRING(80)" : "X";
        std::vector<std::uint8_t> e;
        // The total length is patched in at the end; for name "x" of BOOL, 30 fixed bytes, "x\0",
        // "BOOL\0" and a last zero make 38.
        Put32(e, 0);  // entry length, filled below
        Put32(e, 0x4040);
        Put32(e, 0);
        Put32(e, v->second.size);
        Put32(e, v->second.type);
        Put32(e, 0);
        Put16(e, static_cast<std::uint16_t>(name.size()));
        Put16(e, static_cast<std::uint16_t>(typeName.size()));
        Put16(e, 0);
        e.insert(e.end(), name.begin(), name.end());
        e.push_back(0);
        e.insert(e.end(), typeName.begin(), typeName.end());
        e.push_back(0);
        e.push_back(0);
        helpers::le::PutU32(e.data(), static_cast<std::uint32_t>(e.size()));
        out = e;
      }
    } else if (group == 0xF003) {
      opKey = op = "handle " + name;
      if (v == vars_.end()) {
        code = 0x710;
      } else {
        // Each request gets a fresh handle, even for a name that already has one.
        const std::uint32_t h = nextHandle_++;
        handles_[h] = name;
        Put32(out, h);
      }
    } else {
      code = 0x702;
    }
  } else if (cmd == 2 && group == 0xF005) {
    auto h = handles_.find(offset);
    const std::string name = h == handles_.end() ? "?" : h->second;
    opKey = op = "read " + name;
    if (h == handles_.end()) {
      code = 0x710;
    } else {
      out = vars_[name].value;
      // Sized to the read length at data offset 8: a shorter length cuts the value and a longer
      // one pads it with zeros.
      out.resize(GetU32(data.data() + 8));
    }
  } else if (cmd == 3 && group == 0xF005) {
    auto h = handles_.find(offset);
    const std::string name = h == handles_.end() ? "?" : h->second;
    const std::vector<std::uint8_t> value(data.begin() + 12, data.end());
    opKey = "write " + name;
    // The log text carries the value, but scripts match opKey, which does not.
    op = opKey + " " + ValueText(h == handles_.end() ? 0 : vars_[name].type, value);
    if (h == handles_.end()) {
      code = 0x710;
    } else if (!failures_.count(opKey)) {
      vars_[name].value = value;
    }
  } else if (cmd == 3 && group == 0xF006 && data.size() >= 16) {
    // The handle is at data offset 12; an unknown one is logged as "release ?" and still answered
    // with code 0.
    const std::uint32_t handle = GetU32(data.data() + 12);
    auto h = handles_.find(handle);
    opKey = op = "release " + (h == handles_.end() ? std::string("?") : h->second);
    if (h != handles_.end()) handles_.erase(h);
  } else {
    op = opKey = "unknown";
    code = 0x701;
  }
  log_.push_back(op);
  // Actions are checked after logging and before failures, so a dropped or silent operation still
  // appears in Log.
  if (auto a = actions_.find(opKey); a != actions_.end()) return a->second;
  // A scripted code replaces the computed one, even a success.
  if (auto f = failures_.find(opKey); f != failures_.end()) code = f->second;
  Put32(reply, code);
  // Writes answer with the code only; other successful replies add the data length and the data.
  if (code == 0 && cmd != 3) {
    Put32(reply, static_cast<std::uint32_t>(out.size()));
    reply.insert(reply.end(), out.begin(), out.end());
  }
  return Action::Reply;
}

void FakeAdsPeer::Define(const std::string& name, std::uint32_t type, std::uint32_t size,
                         std::vector<std::uint8_t> value) {
  std::lock_guard lock(mu_);
  // Pads with zeros or cuts the bytes to `size`; redefining a name replaces its type, size and
  // value.
  value.resize(size);
  vars_[name] = Var{type, size, std::move(value)};
}

void FakeAdsPeer::SetString(const std::string& name, const std::string& text) {
  std::vector<std::uint8_t> v(text.begin(), text.end());
  // Uses 81 bytes: 80 characters and a terminating zero.
  Define(name, kString, 81, v);
}

std::vector<std::uint8_t> FakeAdsPeer::Value(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = vars_.find(name);
  return it == vars_.end() ? std::vector<std::uint8_t>{} : it->second.value;
}

void FakeAdsPeer::FailWith(const std::string& op, std::uint32_t code) {
  std::lock_guard lock(mu_);
  failures_[op] = code;
}

void FakeAdsPeer::DropOn(const std::string& op) {
  std::lock_guard lock(mu_);
  actions_[op] = Action::Drop;
}

void FakeAdsPeer::SilentOn(const std::string& op) {
  std::lock_guard lock(mu_);
  actions_[op] = Action::Silent;
}

void FakeAdsPeer::HoldReplies(std::size_t n) {
  std::lock_guard lock(mu_);
  hold_ = n;
}

std::vector<std::string> FakeAdsPeer::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::size_t FakeAdsPeer::Connections() const { return server_.Connections(); }

FakeAdsPeer::Addressing FakeAdsPeer::LastAddressing() const {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace testsupport
