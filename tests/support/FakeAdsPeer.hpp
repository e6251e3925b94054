#pragma once

// A controller for tests of the ADS client: an AMS/TCP server on 127.0.0.1
// that serves symbol information, handles by name, reads and writes by
// handle and handle releases from a table of variables, and logs each
// operation ("info NAME", "handle NAME", "read NAME", "write NAME <text>",
// "release NAME"). Scripts make an operation answer with an ADS error code,
// drop the connection, or never answer; replies can be held back and sent in
// reverse order to check that the client matches them by invoke id.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/LoopbackTcpServer.hpp"

namespace testsupport {

class FakeAdsPeer {
 public:
  static constexpr std::uint32_t kBool = 33, kInt16 = 2, kUint32 = 19, kString = 30, kReal = 4;

  FakeAdsPeer();  // throws std::runtime_error when it cannot listen
  ~FakeAdsPeer();
  FakeAdsPeer(const FakeAdsPeer&) = delete;
  FakeAdsPeer& operator=(const FakeAdsPeer&) = delete;

  std::uint16_t Port() const { return server_.Port(); }

  // A variable: its ADS type, size and raw bytes (zeros when empty).
  void Define(const std::string& name, std::uint32_t type, std::uint32_t size, std::vector<std::uint8_t> value = {});
  void SetString(const std::string& name, const std::string& text);  // a STRING(80)
  std::vector<std::uint8_t> Value(const std::string& name) const;

  // The operation with this log text (for writes without the value: "write NAME")
  // answers with `code`, drops the connection, or is never answered.
  void FailWith(const std::string& op, std::uint32_t code);
  void DropOn(const std::string& op);
  void SilentOn(const std::string& op);
  // Holds replies back until `n` are waiting, then sends them newest first.
  void HoldReplies(std::size_t n);

  std::vector<std::string> Log() const;
  std::size_t Connections() const;
  // The addressing of the last request: target and source AMS Net ID and port.
  struct Addressing {
    std::array<std::uint8_t, 6> target{};
    std::uint16_t targetPort = 0;
    std::array<std::uint8_t, 6> source{};
    std::uint16_t sourcePort = 0;
  };
  Addressing LastAddressing() const;

 private:
  struct Var {
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    std::vector<std::uint8_t> value;
  };
  void serve(int fd);
  // The reply data of one request, or false when there is none to send.
  enum class Action { Reply, Drop, Silent };
  Action handle(std::uint16_t cmd, const std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& reply);

  mutable std::mutex mu_;
  std::map<std::string, Var> vars_;
  std::map<std::uint32_t, std::string> handles_;
  std::uint32_t nextHandle_ = 0x1000;
  std::map<std::string, std::uint32_t> failures_;
  std::map<std::string, Action> actions_;
  std::size_t hold_ = 0;
  std::vector<std::string> log_;
  Addressing last_;
  LoopbackTcpServer server_;  // last: its handlers use the members above
};

}  // namespace testsupport
