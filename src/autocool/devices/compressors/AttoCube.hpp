#pragma once

// A compressor whose controller is a PLC reached over ADS: switched and read
// through variables of the controller's external interface, by symbol name.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "autocool/Compressor.hpp"
#include "autocool/devices/helpers/AdsClient.hpp"

namespace compressors {

class AttoCube final : public autocool::Compressor {
 public:
  static constexpr std::uint16_t kTcpPort = 48898;
  static constexpr std::uint16_t kControllerPort = 851;
  static constexpr std::uint16_t kLocalPort = 10500;
  static constexpr std::string_view kSourceId = "1.2.3.4.1.1";
  static constexpr std::string_view kPrepare = "GVL_intern.M_ExternInterface.in.PrepareToRun";
  static constexpr std::string_view kOn = "GVL_intern.M_ExternInterface.in.CompOn";
  static constexpr std::string_view kOff = "GVL_intern.M_ExternInterface.in.CompOff";
  static constexpr std::string_view kStatus = "GVL_intern.M_ExternInterface.out.CompStatus";

  // `ip` in its canonical text. Built without a connection.
  AttoCube(std::string ip, std::string targetId, std::uint16_t tcpPort = kTcpPort,
           std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~AttoCube() override;

  // Opens the connection to the controller; the ADS client's error otherwise.
  ::helpers::Error Connect();
  // Ends the connection, if any.
  void Close();

  ::helpers::Error Complete() override { return {}; }
  // On exactly when "CompStatus" reads as "1"; off with any failure.
  autocool::Reading<bool> GetCompressorState() override;
  // On: prepare, then switch on (a failed prepare skips the switch-on). Off: switch off.
  ::helpers::Error SetCompressorState(bool on) override;

  const std::string IP;
  const std::string SourceID{kSourceId};
  const std::string TargetID;

 private:
  std::shared_ptr<autocool::devices::helpers::AdsClient> connection();

  std::uint16_t tcpPort_;
  std::chrono::milliseconds timeout_;
  std::mutex mu_;  // guards Connection
  std::shared_ptr<autocool::devices::helpers::AdsClient> Connection;
};

// `address` must be a numeric IP address (its parser's error otherwise).
::helpers::Result<std::shared_ptr<AttoCube>> NewAttoCube(std::string_view address, std::string_view targetId,
                                                         std::uint16_t tcpPort = AttoCube::kTcpPort,
                                                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace compressors
