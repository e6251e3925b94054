#pragma once

#include "helpers/WaitGroup.hpp"

// The link to the racks' microcontroller boards: reads their 16-byte status
// records, keeps the model's MCU status, PLL lock and firmware current, sets
// the powered flag of a rack's channels, turns rack 1's sensor voltages into
// temperature samples, announces the changes to the "/updates" clients in one
// "updateMCUs" notification per 100 ms and warns when the boards fall silent.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "dto/TemperatureStream.hpp"
#include "helpers/Chan.hpp"
#include "helpers/Clock.hpp"
#include "helpers/Error.hpp"
#include "helpers/udp/MCUUDPServer.hpp"
#include "shared/MCUProxy.hpp"
#include "types/UDPMicrocontrollerRcv.hpp"

namespace shared {
class Channels;
class MicroControllerUnits;
class Settings;
class TemperatureSettings;
class TemperatureWriter;
}  // namespace shared

namespace datastream {

// A PLL-lock change of one MCU.
struct PLLDATA {
  std::uint8_t ID = 0;
  bool Locked = false;
};

// A status change of one MCU.
struct STATUSDATA {
  std::uint8_t ID = 0;
  std::uint8_t Status = 0;
};

// The link's queues. With N MCUs in the model: Proxy and Temperature hold
// N + 10 items, PLL and Status 10 × N.
struct MCUProxyChannels {
  std::shared_ptr<helpers::Chan<types::UDPMicrocontrollerRcv>> Proxy;
  std::shared_ptr<helpers::Chan<dto::TemperatureStreamParams>> Temperature;
  std::shared_ptr<helpers::Chan<PLLDATA>> PLL;
  std::shared_ptr<helpers::Chan<STATUSDATA>> Status;
};

struct MCUProxyOptions {
  // Pace of the "updateMCUs" notifications.
  std::chrono::nanoseconds UpdatePeriod = std::chrono::milliseconds(100);
  // Silence after which "MCU Heartbeat Timeout" is logged (and again every period).
  std::chrono::nanoseconds TimeoutPeriod = std::chrono::seconds(10);
  // Drives both tickers (Now) and dates the temperature samples
  // (UnixMillis); the process's clock when empty.
  std::shared_ptr<helpers::Clock> Clock;
};

class MCUProxy final : public shared::MCUProxy {
 public:
  // `port` is the UDP port text ("0" picks a free one); `host` narrows the
  // bind address (empty: every IPv4 interface).
  explicit MCUProxy(std::string port = "5006", std::string host = {}, MCUProxyOptions options = {});
  ~MCUProxy() override;
  MCUProxy(const MCUProxy&) = delete;
  MCUProxy& operator=(const MCUProxy&) = delete;

  // Opens the endpoint and starts the reader and the handler. Fails with
  // "proxy already running" or "failed to start UDP server: <cause>".
  helpers::Error Start(const shared::MCUProxyParts& parts) override;
  // Stops both tasks, closes the socket and the queues. Fails with "proxy not
  // running" when not started.
  helpers::Error Close() override;
  // Sends [id, command] to MCU `id`. Fails with "udp server not initialized"
  // when not running, or with the endpoint's error (an MCU whose address is
  // not known yet cannot be reached).
  helpers::Error SetStatus(std::uint8_t id, std::uint8_t command) override;
  // The same, telling whether the datagram went out: false for an MCU whose
  // address is not known yet (the endpoint logs that once per rack).
  helpers::Result<bool> TrySetStatus(std::uint8_t id, std::uint8_t command) override;
  // Sends the command to every MCU heard from; stops at the first send error.
  helpers::Error SetStatusALL(std::uint8_t command) override;

  // The bound UDP port while running, else 0.
  std::uint16_t LocalPort() const;

 private:
  // What the tasks of one run share; built by Start, dropped by Close.
  struct Run;

  void runProxy(const std::shared_ptr<Run>& run, std::stop_token stop);
  void runHandler(const std::shared_ptr<Run>& run, std::stop_token stop);
  void processBatchUpdates(Run& run);
  void processRecord(Run& run, const types::UDPMicrocontrollerRcv& r);
  void startTimers(Run& run);

  const std::string port_;
  const std::string host_;
  const MCUProxyOptions options_;

  mutable std::mutex mu_;  // Start, both ends of Close, every command send
  std::unique_ptr<udp::MCUUDPServer> server_;
  std::shared_ptr<Run> run_;
  std::stop_source cancel_;
  std::shared_ptr<helpers::WaitGroup> wg_ = std::make_shared<helpers::WaitGroup>();
  bool started_ = false;
  bool closing_ = false;
};

// The link as the composition root builds it.
std::shared_ptr<MCUProxy> NewMCUProxy(std::string port = "5006", std::string host = {}, MCUProxyOptions options = {});

// One record's status: when the model has the MCU and the status changed,
// stores it, switches the powered flag of the rack's channels (100 clears it,
// 0 sets it, others leave it) and offers the change to `out` without waiting.
void HandleStatusMcu(const types::UDPMicrocontrollerRcv& r, const shared::MicroControllerUnits& mcus,
                     const shared::Channels& channels, helpers::Chan<STATUSDATA>& out);

// One record's PLL lock: when the model has the MCU and the flag changed,
// stores it and offers the change to `out` without waiting.
void HandlePLLMCU(const types::UDPMicrocontrollerRcv& r, const shared::MicroControllerUnits& mcus,
                  helpers::Chan<PLLDATA>& out);

// One report of rack 1 at `unixSeconds`: converts sensor 1's voltage (and
// sensor 2's while it is enabled) into the histories, hands each sample to
// `recorder` (may be null) and offers the item to `out` without waiting. A
// voltage that is not a finite number, or one the calibration cannot
// convert, ends the step with a Warn line.
void HandleTemperature(const types::UDPMicrocontrollerRcv& r, shared::TemperatureSettings& temps,
                       shared::TemperatureWriter* recorder, helpers::Chan<dto::TemperatureStreamParams>& out,
                       double unixSeconds);

}  // namespace datastream
