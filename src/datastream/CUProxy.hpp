#pragma once

#include "helpers/WaitGroup.hpp"

// The link to the channel-unit boards: the road of the counts.
//
// Tasks: a socket reader, a handler, an IV writer and a pool of worker tasks.
// The reader takes the datagrams from the socket in batches (one system call
// for a burst), dates each by when it arrived, checks it (rack known to the
// model, a whole number of 60-byte records), learns the rack's address, and
// collects the records of all racks for one 10 ms sequence, watching the
// racks' synchronisation by the arrival times (sending the sync command to
// rack 1 through the MCU link). As soon as every rack of the model has
// delivered a sequence (or, when one stays silent, as the next sequence
// begins) it hands the sequence to the handler, which runs every record through its channel's
// worker, then sends the queued setting corrections to the boards and turns
// what the workers emitted into the two "/counts" frames (counts while
// acquisition is on, also to the count recorder while it runs; IV points
// always, also into the IV results). A sequence thus changes thread once on
// its way to the frame; only when its records would take the handler too
// long (a slow processor, a large rack set) do worker tasks share them.
// While the handler works on one sequence the reader goes on with the next,
// and a stall of the handler never makes the boards look silent.
//
// All records of one rack in a sequence are run by the same task, so two
// records of one channel never run at the same time.
// Records are read in place from the assembly buffer; nothing on the way of
// a record allocates or takes a lock: the channels' settings are read from
// the link's own copies (reloaded between sequences when one changed), and
// what a record emits goes to its task's own outbox.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "datastream/SyncTracker.hpp"
#include "helpers/Chan.hpp"
#include "helpers/Clock.hpp"
#include "helpers/Error.hpp"
#include "helpers/IVData.hpp"
#include "helpers/IntegratedData.hpp"
#include "helpers/Outbox.hpp"
#include "helpers/udp/CUUDPServer.hpp"
#include "shared/ChannelUnitUpdate.hpp"
#include "shared/Proxy.hpp"

namespace datastream {

// What the handler reads once per sequence when it dispatches its records.
struct CurrentContext {
  std::uint32_t IntSize = 1;   // integration size, sequences
  bool IsRunning = false;      // acquisition on
  std::int64_t TimeStamp = 0;  // epoch of the data run, Unix ms
};

// What the socket reader hands to the handler, in the order it arose:
// either the records of all racks for one finished sequence, or a
// re-synchronisation that must take effect before the sequences after it.
struct udpDataChannel {
  // Records of the sequence, back to back (a slot of the reader's assembly
  // ring, not reused before the handler is done with it); null for a
  // re-synchronisation.
  const std::uint8_t* Data = nullptr;
  std::uint32_t Length = 0;  // bytes
  std::uint32_t Sequence = 0;
  // Re-synchronisation at Sequence: the data run is dated Epoch (Unix ms)
  // and every channel worker restarts at Sequence.
  bool Resync = false;
  std::int64_t Epoch = 0;
};

// The link's queues. With W channel workers: Proxy holds 10 finished
// sequences (100 ms of data); IV, Update and each Counts queue hold W items
// (one sequence never fills them); IVWriter is a hand-over. The reader hands
// over whole sequences, not single datagrams, so that the handler wakes once
// per sequence. The records of a sequence are split into shares: the handler
// runs one itself and each worker task one other. Integrated counts are
// emitted for every record at small integration sizes, so each share has a
// Counts outbox of its own, filled without a lock by the task that runs the
// share and emptied by the handler once every share of the sequence is done.
struct DataStreamChannels {
  std::shared_ptr<helpers::Chan<udpDataChannel>> Proxy;
  std::shared_ptr<helpers::Chan<helpers::IVData>> IV;
  std::vector<std::shared_ptr<helpers::Outbox<helpers::IntegratedData>>> Counts;  // one per share
  std::shared_ptr<helpers::Chan<shared::ChannelUnitUpdate>> Update;
  std::shared_ptr<helpers::Chan<std::vector<helpers::IVData>>> IVWriter;
};

struct CUProxyOptions {
  // Dates the data run at a re-synchronisation (UnixMillis), times the
  // datagrams for the sync tracker, spaces the out-of-phase warnings and
  // measures the silence (Now). The process's clock when empty; only then
  // are the datagrams dated by the socket's receive times.
  std::shared_ptr<helpers::Clock> Clock;
  // Silence after which "Not receiving messages from CUs while being turned
  // on" is logged (and again after every further period of silence).
  std::chrono::nanoseconds SilencePeriod = std::chrono::seconds(10);
  // Number of worker tasks; 0: one per processor (at least one).
  std::size_t Workers = 0;
  // How the records of a sequence are split into shares (the handler runs
  // one share, each worker task at most one other). 0: the handler runs a
  // sequence alone while its records take at most 2 ms (measured as the link
  // runs), else one share per 2 ms of work. N > 0: one share per N records.
  std::size_t RecordsPerTask = 0;
};

class CUProxy final : public shared::Proxy {
 public:
  // `port` is the UDP port text ("0" picks a free one); `host` narrows the
  // bind address (empty: every IPv4 interface).
  explicit CUProxy(std::string port = "5005", std::string host = {}, CUProxyOptions options = {});
  ~CUProxy() override;
  CUProxy(const CUProxy&) = delete;
  CUProxy& operator=(const CUProxy&) = delete;

  // Opens the endpoint and starts the tasks; prints "CU Proxy started port
  // <port>". Fails with "Proxy is already started", or with the endpoint's
  // error as it came (nothing is started then). Works with the settings (the
  // MCU set), the channel workers, the time stamp, the recorder, the
  // "/counts" clients and the MCU link of `parts`; an empty one is skipped.
  // The MCU set and the workers are taken once here: both are built at
  // composition and never change while the process runs.
  helpers::Error Start(const shared::CUProxyParts& parts) override;
  // Wakes and stops the tasks, waits for them, closes the queues and then
  // the socket, printing each step. Fails with "proxy not running".
  helpers::Error Close() override;

  // The bound UDP port while running, else 0.
  std::uint16_t LocalPort() const;
  // Worker tasks a Start runs.
  std::size_t WorkerTasks() const;
  // The address learned for rack `id` while running.
  std::optional<udp::Addr> LearnedAddr(std::uint8_t id) const;

 private:
  struct Run;
  class Assembler;
  class Handler;

  static void runProxy(const std::shared_ptr<Run>& run, std::stop_token stop);
  static void runHandler(const std::shared_ptr<Run>& run, std::stop_token stop);
  static void runWorker(const std::shared_ptr<Run>& run, std::size_t task);
  static void startIvDataWriter(const std::shared_ptr<Run>& run, std::stop_token stop);

  const std::string port_;
  const std::string host_;
  const CUProxyOptions options_;

  mutable std::mutex mu_;  // Start and both ends of Close; never held by the tasks
  std::unique_ptr<udp::CUUDPServer> server_;
  std::shared_ptr<Run> run_;
  std::stop_source cancel_;
  std::shared_ptr<helpers::WaitGroup> wg_ = std::make_shared<helpers::WaitGroup>();
  bool started_ = false;
  bool closing_ = false;
};

// The link as the composition root builds it.
std::shared_ptr<CUProxy> NewCUProxy(std::string port = "5005", std::string host = {}, CUProxyOptions options = {});

}  // namespace datastream
