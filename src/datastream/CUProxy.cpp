#include "datastream/CUProxy.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <bitset>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "datastream/CompareDataToConfig.hpp"
#include "datastream/Frames.hpp"
#include "helpers/DropCounters.hpp"
#include "helpers/Json.hpp"
#include "helpers/LittleEndian.hpp"
#include "helpers/Log.hpp"
#include "helpers/LogLimiter.hpp"
#include "helpers/SafeGo.hpp"
#include "helpers/Say.hpp"
#include "helpers/Sleep.hpp"
#include "helpers/Ticker.hpp"
#include "shared/Backend.hpp"
#include "shared/ChannelStore.hpp"
#include "shared/ChannelUnit.hpp"
#include "shared/DataRecorder.hpp"
#include "shared/FrameSink.hpp"
#include "shared/IVData.hpp"
#include "shared/MCUProxy.hpp"
#include "shared/MicroControllerUnit.hpp"
#include "shared/Settings.hpp"
#include "shared/Worker.hpp"
#include "shared/WorkerStates.hpp"
#include "types/McuCommand.hpp"
#include "types/TimeStamp.hpp"
#include "types/UDPChannelUnitRcv.hpp"

namespace datastream {

namespace {

namespace le = helpers::le;

constexpr std::size_t kRecord = types::UDPChannelUnitRcv::Size;
constexpr std::size_t kDatagram = types::UDPChannelUnitRcv::MaxDatagram;
constexpr std::int64_t kSequenceMillis = 10;
constexpr auto kReadErrorPause = std::chrono::milliseconds(10);
constexpr auto kPhaseWarnSpacing = std::chrono::milliseconds(1000);
constexpr std::uint32_t kPhaseTolerance = 3;     // sequences a rack may lag before the sync command
constexpr std::uint32_t kPhaseCheckAbove = 100;  // sequence numbers this low come right after a sync
// Sequences in a row whose records a late rack's datagram discarded. Once
// in a while a datagram comes late; a rack a sequence or two behind the
// others does it every time and alone would be counted for good (a rack
// switched on a tick after another, its counter frozen while it was off).
constexpr std::uint32_t kLostSequencesBeforeSync = 10;
constexpr std::uint8_t kSyncRack = 1;
constexpr std::size_t kQueuedSequences = 10;  // finished sequences the handler may lag behind the reader
// Datagrams one read takes from the socket: a whole sequence of the model's
// racks (one datagram per rack), so a burst costs one system call; never
// fewer than this, so that a small rack set still takes strays and repeats
// in one read.
constexpr std::size_t kMinBatchDatagrams = 16;
// The longest wait in the socket a receive time is believed for: beyond it
// the wall clock was stepped between arrival and read.
constexpr auto kLongestWait = std::chrono::seconds(1);
// Records of a sequence the handler runs alone while they take no longer
// than this: each worker task it wakes costs a hand-over. Beyond it (a slow
// processor, a large rack set) worker tasks share the records, so that the
// frame follows the sequence's last datagram within a fraction of a
// millisecond and the link keeps up with the boards.
constexpr double kSerialBudgetNs = 0.4e6;

// A field of a board record as the log lines write it.
std::string FieldText(std::uint8_t v) { return std::to_string(v); }
std::string FieldText(std::uint32_t v) { return std::to_string(v); }
std::string FieldText(float v) { return helpers::json::FormatGo32(v); }

// The record's fields in their order, blank-separated, in braces.
std::string DescribeRecord(const types::UDPChannelUnitRcv& r) {
  std::string s;
#define QUILLON_FIELD_TEXT(member, ...) s += (s.empty() ? "{" : " ") + FieldText(r.member);
  QUILLON_CHANNEL_WIRE(QUILLON_FIELD_TEXT, QUILLON_FIELD_TEXT)
#undef QUILLON_FIELD_TEXT
  s += "}";
  return s;
}

// One field of the settings record as name:value after the ones in `s`,
// the bytes between it and the previous field's end as "_:[0 ...]".
void AppendSetting(std::string& s, std::size_t& end, std::size_t offset, std::size_t size, const char* name,
                   const std::string& value) {
  s += s.empty() ? "{" : " ";
  if (offset > end) {
    s += "_:[";
    for (std::size_t i = end; i < offset; ++i) s += i == end ? "0" : " 0";
    s += "] ";
  }
  s += name;
  s += ':';
  s += value;
  end = offset + size;
}

// The settings record's fields as name:value, the reserved bytes as "_".
std::string DescribeUpdate(const shared::ChannelUnitUpdate& c) {
  std::string s;
  std::size_t end = 0;
#define QUILLON_FIELD_TEXT(member, type, settingsOffset, ...) \
  AppendSetting(s, end, settingsOffset, sizeof(type), #member, FieldText(c.member));
  QUILLON_CHANNEL_WIRE(QUILLON_FIELD_TEXT, QUILLON_FIELD_NONE)
#undef QUILLON_FIELD_TEXT
  s += "}";
  return s;
}

// What a record of each [McuId, CuId] needs, looked up without a lock: the
// channel's worker, its settings record and a copy of the record's fields.
// The store is built once at composition and never changes afterwards, so
// the link lays the table out when it starts: one slot per channel, the
// slots of a rack side by side in one array (about 100 bytes a channel), so
// that a sequence walks a few hundred KiB instead of visiting objects spread
// over the heap. The copies are reloaded, all at once between two sequences,
// only when some channel's settings changed (shared::ChannelChanges), so a
// record takes no channel lock.
class ChannelTable {
 public:
  struct Slot {
    shared::Worker* worker = nullptr;
    shared::ChannelUnit* config = nullptr;  // the worker's, resolved once
    shared::LoadedChannelUnit fields;       // config's fields as last loaded
  };

  // Lays out the table for `workers`, each under its [McuId, CuId].
  void Build(std::vector<std::pair<shared::WorkerKey, std::shared_ptr<shared::Worker>>> workers) {
    std::array<int, 256> lo;
    std::array<int, 256> hi;
    lo.fill(256);
    hi.fill(-1);
    for (const auto& [key, w] : workers) {
      lo[key[0]] = std::min<int>(lo[key[0]], key[1]);
      hi[key[0]] = std::max<int>(hi[key[0]], key[1]);
    }
    std::size_t n = 0;
    for (std::size_t m = 0; m < 256; ++m) {
      if (hi[m] < 0) continue;
      racks_[m] = Rack{static_cast<std::uint32_t>(n), static_cast<std::uint8_t>(lo[m]),
                       static_cast<std::uint16_t>(hi[m] - lo[m] + 1)};
      n += racks_[m].width;
    }
    slots_.assign(n, Slot{});
    for (auto& [key, w] : workers) {
      const Rack& r = racks_[key[0]];
      Slot& slot = slots_[r.first + (key[1] - r.lowest)];
      slot.worker = w.get();
      slot.config = &w->GetConfig();
      keep_.push_back(std::move(w));
    }
    edits_ = ~std::uint64_t{0};
    Refresh();
  }
  // Reloads the copies when a channel changed since the last time. Runs
  // while no record does.
  void Refresh() {
    const std::uint64_t edits = shared::ChannelChanges().Now();
    if (edits == edits_) return;
    edits_ = edits;  // read first: a change during the reload is seen next time
    for (Slot& slot : slots_) {
      if (slot.config != nullptr) slot.fields = slot.config->Load();
    }
  }
  const Slot* Find(std::uint8_t mcu, std::uint8_t cu) const {
    const Rack& r = racks_[mcu];
    const unsigned at = static_cast<unsigned>(cu) - r.lowest;  // wraps below the lowest
    if (at >= r.width) return nullptr;
    const Slot& slot = slots_[r.first + at];
    return slot.worker != nullptr ? &slot : nullptr;
  }
  // Asks the processor for what a record of [mcu, cu] will touch: its slot
  // and the first line of its worker, where the running state sits.
  void Prefetch(std::uint8_t mcu, std::uint8_t cu) const {
    const Slot* slot = Find(mcu, cu);
    if (slot == nullptr) return;
    const auto* p = reinterpret_cast<const char*>(slot);
    __builtin_prefetch(p + sizeof(Slot) - 1);
    __builtin_prefetch(slot->worker);
  }

 private:
  struct Rack {
    std::uint32_t first = 0;  // index of the slot of the lowest CuId
    std::uint8_t lowest = 0;
    std::uint16_t width = 0;  // slots of the rack; 0: not in the table
  };
  std::array<Rack, 256> racks_{};
  std::vector<Slot> slots_;
  std::uint64_t edits_ = 0;  // ChannelChanges at the last reload
  std::vector<std::shared_ptr<shared::Worker>> keep_;
};

// The records of one sequence that one worker task runs: offsets into the
// sequence's assembly slot, which stays untouched until every task is done.
struct workerJob {
  CurrentContext currentctx;
  const std::uint8_t* buffer = nullptr;
  const std::uint32_t* offsets = nullptr;
  std::size_t count = 0;
};

// Counts the worker jobs of one sequence still running.
class SequenceGroup {
 public:
  void Add(int n) { pending_.fetch_add(n, std::memory_order_relaxed); }
  void Done() {
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) pending_.notify_all();
  }
  void Wait() {
    for (int v = pending_.load(std::memory_order_acquire); v != 0; v = pending_.load(std::memory_order_acquire)) {
      pending_.wait(v, std::memory_order_acquire);
    }
  }

 private:
  std::atomic<int> pending_{0};
};

// The reader's assembly slots, each large enough for one datagram of every
// rack: one more than the Proxy queue holds plus the one the handler is
// working on, so that a free slot is always there when the reader hands a
// sequence over. The reader takes the lowest free slot and the handler gives
// it back once every task is done with its records, so while the handler
// keeps up the same two or three slots go round; the others are mapped but
// never written, and cost no memory until a burst needs them.
class AssemblyRing {
 public:
  AssemblyRing() = default;
  AssemblyRing(const AssemblyRing&) = delete;
  AssemblyRing& operator=(const AssemblyRing&) = delete;
  ~AssemblyRing() {
    if (base_ != nullptr) ::munmap(base_, slots_ * slotBytes_);
  }

  helpers::Error Map(std::size_t slots, std::size_t slotBytes) {
    static_assert(kQueuedSequences + 2 <= 32, "one bit per slot");
    slots_ = slots;
    slotBytes_ = slotBytes;
    if (slots * slotBytes == 0) return {};
    void* p = ::mmap(nullptr, slots * slotBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return helpers::Error("cu proxy: assembly slots", helpers::Error(std::strerror(errno)));
    base_ = static_cast<std::uint8_t*>(p);
    return {};
  }
  std::size_t SlotBytes() const { return slotBytes_; }

  // The reader's: the lowest free slot, now taken.
  std::uint8_t* Take() {
    for (;;) {
      std::uint32_t busy = busy_.load(std::memory_order_acquire);
      const std::uint32_t free = ~busy & ((std::uint32_t{1} << slots_) - 1);
      if (free == 0) {  // never: the Proxy queue bounds what is handed over
        busy_.wait(busy, std::memory_order_acquire);
        continue;
      }
      const std::uint32_t bit = free & (~free + 1);
      if (busy_.compare_exchange_weak(busy, busy | bit, std::memory_order_acquire)) {
        return base_ + static_cast<std::size_t>(std::countr_zero(bit)) * slotBytes_;
      }
    }
  }
  // The handler's: every task is done with the slot at `slot`.
  void Give(const std::uint8_t* slot) {
    if (slotBytes_ == 0) return;
    const auto at = static_cast<std::size_t>(slot - base_) / slotBytes_;
    busy_.fetch_and(~(std::uint32_t{1} << at), std::memory_order_release);
    busy_.notify_one();
  }

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t slots_ = 0;
  std::size_t slotBytes_ = 0;
  std::atomic<std::uint32_t> busy_{0};
};

}  // namespace

// ---------------------------------------------------------------- shared state of one run

struct CUProxy::Run {
  udp::CUUDPServer* server = nullptr;  // owned by the link; outlives the tasks
  std::shared_ptr<shared::Settings> settings;
  std::shared_ptr<shared::Backend> backend;
  std::shared_ptr<shared::ChannelStore> store;
  std::shared_ptr<types::TimeStamp> timestamp;
  std::shared_ptr<shared::DataRecorder> recorder;
  std::shared_ptr<shared::FrameSink> counts;
  std::shared_ptr<shared::MCUProxy> mcu;

  std::bitset<256> racks;  // McuIds of the model
  std::size_t mcuCount = 0;
  ChannelTable channelTable;

  DataStreamChannels channels;
  std::vector<std::unique_ptr<helpers::Chan<workerJob>>> jobs;  // one queue per worker task
  SequenceGroup sequence;

  AssemblyRing assemblies;

  // Arrival time of the last accepted datagram (the clock's Now, ns).
  std::atomic<std::int64_t> lastDatagram{0};
  // The socket times each datagram as it arrives and the link runs on the
  // process's own clocks, so arrival times can be told from the read time.
  bool receiveTimes = false;

  std::shared_ptr<helpers::Clock> clock;
  // Lines that the boards' traffic provokes, each written at most once a second.
  helpers::LogLimiter log{[this] { return clock->Now(); }};
  std::chrono::nanoseconds silencePeriod{};
  std::size_t recordsPerTask = 0;  // records per share; 0: from the measured costs

  // The share of a sequence, of `active`, that holds every record of rack
  // `mcu`: all channels of a rack are run by the same task. Channels built
  // one after the other sit side by side in memory, and tasks working on
  // neighbours would fight over the cache lines their locks and counters share.
  static std::size_t shareFor(std::uint8_t mcu, std::size_t active) { return static_cast<std::size_t>(mcu) % active; }

  void closeJobs() {
    for (auto& j : jobs) j->Close();
  }

  void processChunk(const CurrentContext& ctx, const std::uint8_t* p, helpers::Outbox<helpers::IntegratedData>& counts);
  // Runs one job's records as share `share` of their sequence; what they
  // emit waits in the share's Counts outbox. Returns the steady-clock ns at
  // which the records began.
  std::int64_t runJob(const workerJob& job, std::size_t share);
};

namespace {

std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The wall clock the socket dates datagrams with (CLOCK_REALTIME), ns.
std::int64_t RealtimeNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

// ---------------------------------------------------------------- per-record work

void CUProxy::Run::processChunk(const CurrentContext& ctx, const std::uint8_t* p,
                                helpers::Outbox<helpers::IntegratedData>& counts) {
  const ChannelTable::Slot* e = channelTable.Find(p[0], p[1]);
  if (e == nullptr) return;
  shared::Worker* w = e->worker;
  const types::UDPChannelUnitRcv r = types::UDPChannelUnitRcv::Decode(p);

  shared::ChannelUnit& cfg = *e->config;
  shared::WorkerStates& st = w->GetStates();
  const shared::LoadedChannelUnit& snap = e->fields;

  if (snap.Debug) helpers::LogInfo(DescribeRecord(r));

  w->HandleErrors(r.Error);

  const bool ivRunning = st.IvRunning.load(std::memory_order_relaxed);
  if (!ivRunning && snap.CuStatus == types::custatus::EndIv) {
    cfg.SetStatus(types::custatus::Normal);
  } else if (ivRunning && r.Status != types::custatus::Iv) {
    // The board left the sweep: emit its last step and count the sweep.
    w->ProcessIV(r, *channels.IV, true, true);
    st.ID.fetch_add(1, std::memory_order_relaxed);
    st.IvRunning.store(false, std::memory_order_relaxed);
    cfg.SetStatus(types::custatus::Normal);
  }

  // The snapshot holds the stored version: only a change needs the channel's lock.
  if (snap.Major != r.Major || snap.Minor != r.Minor) w->HandleFirmwareVersion(r);

  auto [same, message] = CompareDataToConfig(snap, r);
  if (!same && w->GetRateLimiter().TryTick()) {
    helpers::LogWarn(message);
    if (channels.Update->TrySend(cfg.ToUpdateMessage()) == helpers::ChanStatus::Full) {
      log.Log(helpers::LogLevel::Warn, "Update channel is full. The update operation was skipped.");
      helpers::Drops().UpdateChannelFull.fetch_add(1, std::memory_order_relaxed);
    }
  }

  w->IntegrateData(r, ctx.IntSize, counts);

  if (r.Status == types::custatus::Iv) {
    w->ProcessIV(r, *channels.IV, st.IvRunning.load(std::memory_order_relaxed), false);
  }
}

std::int64_t CUProxy::Run::runJob(const workerJob& job, std::size_t share) {
  const std::int64_t began = SteadyNanos();
  auto& counts = *channels.Counts[share];
  constexpr std::size_t kAhead = 4;  // records whose state is fetched while one runs
  for (std::size_t i = 0; i < std::min(kAhead, job.count); ++i) {
    const std::uint8_t* p = job.buffer + job.offsets[i];
    channelTable.Prefetch(p[0], p[1]);
  }
  for (std::size_t i = 0; i < job.count; ++i) {
    if (i + kAhead < job.count) {
      const std::uint8_t* p = job.buffer + job.offsets[i + kAhead];
      channelTable.Prefetch(p[0], p[1]);
    }
    try {
      processChunk(job.currentctx, job.buffer + job.offsets[i], counts);
    } catch (...) {
      helpers::Recover("cu-proxy.worker");
    }
  }
  return began;
}

// ---------------------------------------------------------------- assembly (on the reader)

// Collects the records of all racks for one sequence and hands each finished
// sequence, and each re-synchronisation, to the handler in order.
class CUProxy::Assembler {
 public:
  Assembler(Run& run, std::stop_token stop)
      : run_(run), stop_(std::move(stop)), tracker_(run.clock), slot_(run.assemblies.Take()) {}

  // Takes one datagram of `len` bytes (a whole number of records, at least
  // one) that arrived at `arrival` (the link's monotonic clock), `waited`
  // before it was read. False once the link is cancelled during a hand-over.
  bool Add(const std::uint8_t* data, std::uint32_t len, std::chrono::nanoseconds arrival,
           std::chrono::nanoseconds waited);

 private:
  // Makes `s` the current sequence, holding nothing yet.
  void startOver(std::uint32_t s);
  // Appends the datagram to the current sequence; false when the link is
  // cancelled during a hand-over.
  bool append(const std::uint8_t* data, std::uint32_t len);
  bool handOver();
  void checkPhase(std::uint8_t rack, std::uint32_t s);
  // The held records of the current sequence are dropped for the datagram
  // of `rack` at the earlier sequence `s`.
  void noteLost(std::uint8_t rack, std::uint32_t s);
  // Sends the sync command, at most once per kPhaseWarnSpacing, and warns
  // that `rack` is `d` sequences out of phase once it went out. A sync that
  // cannot go out (rack 1 has not reported yet) is said once by the link,
  // not here every second; one that fails is an error line.
  void askSync(std::uint8_t rack, std::uint32_t d);

  Run& run_;
  std::stop_token stop_;
  SyncTracker tracker_;
  std::uint32_t current_ = 0;
  std::uint8_t* slot_;     // the one being filled
  std::size_t fill_ = 0;   // bytes held in the slot, not yet handed over
  std::size_t taken_ = 0;  // bytes the current sequence took, handed over or not
  // Racks of the model that delivered the current sequence. Once all have,
  // nothing more is due for it: it goes to the handler at once instead of
  // waiting for the first datagram of the next sequence, 10 ms later.
  std::bitset<256> delivered_;
  std::size_t deliveredCount_ = 0;
  std::optional<std::chrono::nanoseconds> lastPhaseWarn_;
  std::uint32_t lostInARow_ = 0;    // sequences in a row that lost held records
  bool lostSinceHandOver_ = false;  // records were lost since the last hand-over
};

bool CUProxy::Assembler::Add(const std::uint8_t* data, std::uint32_t len, std::chrono::nanoseconds arrival,
                             std::chrono::nanoseconds waited) {
  const std::uint32_t s = le::GetU32(data + 8);

  if (tracker_.IsSynced({data, len}, s, arrival)) {
    lostInARow_ = 0;
    lostSinceHandOver_ = false;
    // Date the run so that this sequence is when it arrived: the boards'
    // counters do not start at the moment of the re-synchronisation.
    const auto waitedMillis = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
    const auto arrivedUnix =
        static_cast<std::uint64_t>(run_.clock->UnixMillis()) - static_cast<std::uint64_t>(waitedMillis);
    udpDataChannel resync;
    resync.Sequence = s;
    resync.Resync = true;
    resync.Epoch = static_cast<std::int64_t>(arrivedUnix - static_cast<std::uint64_t>(s) * kSequenceMillis);
    if (run_.channels.Proxy->Send(resync, stop_) != helpers::ChanStatus::Ok) return false;
    startOver(s);  // what was held is dropped
  }

  if (s == current_) return append(data, len);
  if (s < current_) {
    // A late rack: start over at its sequence; what was held is dropped.
    if (fill_ > 0) noteLost(data[0], s);
    startOver(s);
    return append(data, len);
  }
  if (fill_ > 0 && !handOver()) return false;
  checkPhase(data[0], s);
  startOver(s);
  return append(data, len);
}

void CUProxy::Assembler::startOver(std::uint32_t s) {
  current_ = s;
  fill_ = 0;
  taken_ = 0;
  delivered_.reset();
  deliveredCount_ = 0;
}

bool CUProxy::Assembler::append(const std::uint8_t* data, std::uint32_t len) {
  // The sequence's room counts what was handed over early too: a datagram
  // that would not have fit next to its sequence's others does not fit now.
  if (taken_ + len > run_.assemblies.SlotBytes()) {
    run_.log.Log(helpers::LogLevel::Error, "Buffer overflow: packet too large for pre-allocated space");
    return true;
  }
  std::memcpy(slot_ + fill_, data, len);
  fill_ += len;
  taken_ += len;
  if (!delivered_.test(data[0])) {
    delivered_.set(data[0]);
    ++deliveredCount_;
    // Every rack is in: the sequence is complete. A datagram of it that
    // still comes (a repeat) is held and handed over as the next sequence
    // begins, as before.
    if (deliveredCount_ == run_.mcuCount) return handOver();
  }
  return true;
}

bool CUProxy::Assembler::handOver() {
  if (!lostSinceHandOver_) lostInARow_ = 0;
  lostSinceHandOver_ = false;
  udpDataChannel done;
  done.Data = slot_;
  done.Length = static_cast<std::uint32_t>(fill_);
  done.Sequence = current_;
  if (run_.channels.Proxy->Send(done, stop_) != helpers::ChanStatus::Ok) return false;
  slot_ = run_.assemblies.Take();
  fill_ = 0;
  return true;
}

void CUProxy::Assembler::checkPhase(std::uint8_t rack, std::uint32_t s) {
  const std::uint32_t d = s - current_;
  if (d <= kPhaseTolerance || s <= kPhaseCheckAbove) return;
  askSync(rack, d);
}

void CUProxy::Assembler::noteLost(std::uint8_t rack, std::uint32_t s) {
  lostSinceHandOver_ = true;
  if (++lostInARow_ < kLostSequencesBeforeSync) return;
  lostInARow_ = 0;
  askSync(rack, current_ - s);
}

void CUProxy::Assembler::askSync(std::uint8_t rack, std::uint32_t d) {
  const auto now = run_.clock->Now();
  if (lastPhaseWarn_ && now - *lastPhaseWarn_ <= kPhaseWarnSpacing) return;
  lastPhaseWarn_ = now;
  const std::string phase = "Rack " + std::to_string(rack) + " is out of phase by " + std::to_string(d) + " sequences.";
  if (!run_.mcu) return;  // no link to send it on
  const helpers::Result<bool> sent = run_.mcu->TrySetStatus(kSyncRack, types::mcucmd::Sync);
  if (!sent) {
    helpers::LogError(phase + " Sync signal to rack " + std::to_string(kSyncRack) + " not sent",
                      {{"error", sent.Err().Text()}});
  } else if (*sent) {
    helpers::LogWarn(phase + " Sending sync signal to rack " + std::to_string(kSyncRack) + ".");
  }
}

// ---------------------------------------------------------------- handler

class CUProxy::Handler {
 public:
  Handler(std::shared_ptr<Run> run, std::stop_token stop)
      : run_(std::move(run)), stop_(std::move(stop)), offsets_(run_->jobs.size() + 1) {
    for (auto& o : offsets_) o.reserve(run_->assemblies.SlotBytes() / kRecord);
    counts_.reserve(run_->store ? run_->store->Length() : 0);
  }

  void Loop();

 private:
  void processSequence(const udpDataChannel& seq);
  void updateWorkers(const CurrentContext& ctx, const udpDataChannel& seq);
  std::size_t shares(std::size_t records) const;
  void learnRecordCost(std::int64_t ns, std::size_t records);
  void processUpdates();
  void processIntegratedData(std::uint32_t q, const CurrentContext& ctx);
  void processIVData();
  void warnSilence();

  std::shared_ptr<Run> run_;
  std::stop_token stop_;
  std::vector<std::vector<std::uint32_t>> offsets_;  // per share: the handler's, then one per worker task
  // Running estimate (ns) of the cost of one record.
  double recordCost_ = 200;
  std::vector<helpers::IntegratedData> counts_;
  std::vector<helpers::IntegratedData> spanScratch_;  // the items of one span, when a sequence closes several
  std::vector<helpers::IVData> iv_;
};

void CUProxy::Handler::Loop() {
  Run& run = *run_;
  auto& proxy = *run.channels.Proxy;
  helpers::Clock& clock = *run.clock;
  // The queue raises it on every hand-over, so the wait for data and the
  // silence timer are one wait on the link's clock.
  auto handed = std::make_shared<helpers::Notifier>();
  proxy.Subscribe(handed);
  std::chrono::nanoseconds lastWarn = clock.Now();
  // Silence runs from the last datagram, or from the last warning about it.
  auto silenceEnds = [&] {
    const std::chrono::nanoseconds last(run.lastDatagram.load(std::memory_order_relaxed));
    return std::max(last, lastWarn) + run.silencePeriod;
  };
  for (;;) {
    if (stop_.stop_requested()) return;
    const std::uint64_t seen = handed->Generation();
    std::optional<udpDataChannel> item = proxy.TryRecv();
    if (!item) {
      if (proxy.Closed()) return;
      if (clock.Now() >= silenceEnds()) {
        warnSilence();
        lastWarn = clock.Now();
        continue;
      }
      clock.WaitUntil(silenceEnds(), *handed, seen, stop_);
      continue;
    }
    if (item->Resync) {
      run.timestamp->Set(item->Epoch);
      if (run.store) run.store->ResetAll(item->Sequence);
      continue;
    }
    processSequence(*item);
  }
}

void CUProxy::Handler::warnSilence() {
  Run& run = *run_;
  if (!run.backend || !run.backend->IsRunning.load() || !run.settings) return;
  for (const auto& [id, mcu] : run.settings->Mcus.All()) {
    if (mcu->GetStatus() != types::mcucmd::Off) {
      helpers::LogWarn("Not receiving messages from CUs while being turned on", {{"mcuID", static_cast<int>(id)}});
    }
  }
}

void CUProxy::Handler::processSequence(const udpDataChannel& seq) {
  Run& run = *run_;
  CurrentContext ctx;
  if (run.backend) {
    ctx.IntSize = run.backend->IntSize.load();
    ctx.IsRunning = run.backend->IsRunning.load();
  }
  ctx.TimeStamp = run.timestamp->Get();
  run.channelTable.Refresh();  // no record runs now
  updateWorkers(ctx, seq);
  run.assemblies.Give(seq.Data);  // every task is done with the records
  processUpdates();
  processIntegratedData(seq.Sequence, ctx);
  processIVData();
}

void CUProxy::Handler::updateWorkers(const CurrentContext& ctx, const udpDataChannel& seq) {
  Run& run = *run_;
  for (auto& o : offsets_) o.clear();
  const std::size_t records = seq.Length / kRecord;
  const std::size_t active = shares(records);
  for (std::size_t off = 0; off + kRecord <= seq.Length; off += kRecord) {
    const std::uint8_t* p = seq.Data + off;
    offsets_[Run::shareFor(p[0], active)].push_back(static_cast<std::uint32_t>(off));
  }
  // Share 0 runs here while worker task s - 1 runs share s: a sequence small
  // enough for one share wakes no task at all.
  int busy = 0;
  for (std::size_t s = 1; s < active; ++s) busy += offsets_[s].empty() ? 0 : 1;
  run.sequence.Add(busy);
  for (std::size_t s = 1; s < active; ++s) {
    if (offsets_[s].empty()) continue;
    // The worker queues are closed only when the link stops; a job that can
    // no longer be queued is counted as done here.
    if (run.jobs[s - 1]->Send(workerJob{ctx, seq.Data, offsets_[s].data(), offsets_[s].size()}) !=
        helpers::ChanStatus::Ok) {
      run.sequence.Done();
    }
  }
  if (!offsets_[0].empty()) {
    const std::int64_t began = run.runJob(workerJob{ctx, seq.Data, offsets_[0].data(), offsets_[0].size()}, 0);
    learnRecordCost(SteadyNanos() - began, offsets_[0].size());
  }
  run.sequence.Wait();
}

std::size_t CUProxy::Handler::shares(std::size_t records) const {
  const std::size_t most = offsets_.size();
  if (run_->recordsPerTask > 0) {
    return std::clamp<std::size_t>((records + run_->recordsPerTask - 1) / run_->recordsPerTask, 1, most);
  }
  const double work = static_cast<double>(records) * recordCost_;
  if (work <= kSerialBudgetNs) return 1;
  const double n = std::ceil(work / kSerialBudgetNs);
  return std::min(most, static_cast<std::size_t>(std::min(n, static_cast<double>(most))));
}

void CUProxy::Handler::learnRecordCost(std::int64_t ns, std::size_t records) {
  constexpr std::size_t kEnough = 32;  // fewer records say more about the clock than about them
  if (records < kEnough || ns <= 0) return;
  recordCost_ += (static_cast<double>(ns) / static_cast<double>(records) - recordCost_) / 16;
}

void CUProxy::Handler::processUpdates() {
  Run& run = *run_;
  while (auto u = run.channels.Update->TryRecv()) {
    const auto bytes = u->ToBytes();
    if (helpers::Error err = run.server->UpdateConfig(bytes[0], bytes.data(), bytes.size())) {
      run.log.LogKeyed("update config", helpers::LogLevel::Error, err.Text());
      continue;
    }
    helpers::LogInfo("updating channel: " + DescribeUpdate(*u));
  }
}

void CUProxy::Handler::processIntegratedData(std::uint32_t q, const CurrentContext& ctx) {
  Run& run = *run_;
  counts_.clear();
  // Every share of the sequence is done: their outboxes are the handler's now.
  for (auto& out : run.channels.Counts) out->TryRecvAll(counts_);
  if (counts_.empty() || !ctx.IsRunning) return;
  // 64-bit arithmetic: q × 10 outgrows 32 bits after 497 days of sequences.
  const std::int64_t t = static_cast<std::int64_t>(static_cast<std::uint64_t>(ctx.TimeStamp) +
                                                   static_cast<std::uint64_t>(q) * kSequenceMillis);
  if (run.recorder && run.recorder->IsRunning()) run.recorder->Write(t, counts_);
  // Each frame is sized by what its windows hold, not by the size now in
  // force: the window a change of the size ends, the first after a reset and
  // one with missing records span another number of sequences.
  if (run.counts) {
    CountsFrame::EncodeBySpan(t, counts_, spanScratch_,
                              [&](std::string frame) { run.counts->SendAllBinary(std::move(frame)); });
  }
}

void CUProxy::Handler::processIVData() {
  Run& run = *run_;
  iv_.clear();
  run.channels.IV->TryRecvAll(iv_);
  if (iv_.empty()) return;
  if (run.counts) run.counts->SendAllBinary(IvFrame::Encode(iv_));
  run.channels.IVWriter->Send(iv_, stop_);
}

// ---------------------------------------------------------------- tasks

void CUProxy::runProxy(const std::shared_ptr<Run>& runPtr, std::stop_token stop) {
  Run& run = *runPtr;
  udp::UDPServer& sock = run.server->Server();
  Assembler assembler(run, stop);
  // The registry is written only here: an address already learned need not
  // be offered again (which would take the registry's lock per datagram).
  std::array<udp::Addr, 256> learned{};
  std::bitset<256> known;
  udp::ReceiveBatch batch(std::clamp<std::size_t>(run.mcuCount, kMinBatchDatagrams, 255), kDatagram);
  // Arrival times handed on never go back, whatever the clocks did.
  std::chrono::nanoseconds lastArrival{std::numeric_limits<std::int64_t>::min()};
  for (;;) {
    if (helpers::Error err = sock.ReadBatch(batch)) {
      if (stop.stop_requested()) return;
      run.log.Log(helpers::LogLevel::Error, "CU UDP read error", {{"error", err.Text()}});
      helpers::Drops().CuUdpReadErrors.fetch_add(1, std::memory_order_relaxed);
      (void)helpers::SleepFor(kReadErrorPause, stop);  // a stop ends the loop just after
      continue;
    }
    // One reading of the clocks for the whole batch; each datagram is dated
    // back by the time it waited in the socket, so that a reader held up by
    // a stall of the process does not make the boards look silent.
    const std::chrono::nanoseconds readAt = run.clock->Now();
    const std::int64_t wallAt = run.receiveTimes ? RealtimeNanos() : 0;
    for (std::size_t i = 0; i < batch.Count(); ++i) {
      const std::uint8_t* data = batch.Data(i);
      const std::size_t len = batch.Length(i);
      // Bytes a datagram lacks read as zero: an empty one names rack 0.
      const std::uint8_t rack = len > 0 ? data[0] : 0;
      // Only racks of the model are served; a stray sender never takes a place
      // in the address registry, where settings would follow it.
      if (!run.racks.test(rack)) continue;
      // Too short to name a sequence: it must not restart the assembly.
      if (len < kRecord || len % kRecord != 0) {
        run.log.Log(helpers::LogLevel::Error, "Messages is of wrong size. Should be of N*" + std::to_string(kRecord));
        continue;
      }
      const udp::Addr from = batch.From(i);
      if (!known.test(rack) || !(learned[rack] == from)) {
        sock.RegisterAddr(rack, from);
        learned[rack] = from;
        known.set(rack);
      }
      std::chrono::nanoseconds waited{0};
      if (run.receiveTimes) {
        const std::int64_t at = batch.ReceivedAt(i);
        if (at > 0)
          waited = std::clamp(std::chrono::nanoseconds(wallAt - at), std::chrono::nanoseconds(0),
                              std::chrono::nanoseconds(kLongestWait));
      }
      const std::chrono::nanoseconds arrival = std::max(readAt - waited, lastArrival);
      lastArrival = arrival;
      run.lastDatagram.store(arrival.count(), std::memory_order_relaxed);
      if (!assembler.Add(data, static_cast<std::uint32_t>(len), arrival, waited)) return;
    }
  }
}

void CUProxy::runHandler(const std::shared_ptr<Run>& run, std::stop_token stop) {
  // However the handler ends, the worker tasks end with it.
  struct CloseJobs {
    Run& run;
    ~CloseJobs() { run.closeJobs(); }
  } closeJobs{*run};
  run->timestamp->Reset();
  Handler h(run, std::move(stop));
  h.Loop();
}

void CUProxy::runWorker(const std::shared_ptr<Run>& runPtr, std::size_t task) {
  Run& run = *runPtr;
  auto& queue = *run.jobs[task];
  while (auto job = queue.Recv()) {
    run.runJob(*job, task + 1);
    run.sequence.Done();
  }
}

void CUProxy::startIvDataWriter(const std::shared_ptr<Run>& run, std::stop_token stop) {
  helpers::LogWarn("iv handler: starting");
  while (auto list = run->channels.IVWriter->Recv(stop)) {
    if (!run->settings) continue;
    for (const helpers::IVData& p : *list) {
      if (shared::IVDataChannel* ch = run->settings->IVData.Find(p.Rank)) ch->Add(p);
    }
  }
}

// ---------------------------------------------------------------- lifecycle

CUProxy::CUProxy(std::string port, std::string host, CUProxyOptions options)
    : port_(std::move(port)), host_(std::move(host)), options_(std::move(options)) {}

CUProxy::~CUProxy() {
  bool running = false;
  {
    std::lock_guard lk(mu_);
    running = started_ && !closing_;
  }
  if (running) (void)Close();  // cannot fail while running; a destructor has nobody to tell
  wg_->Wait();
}

std::shared_ptr<CUProxy> NewCUProxy(std::string port, std::string host, CUProxyOptions options) {
  return std::make_shared<CUProxy>(std::move(port), std::move(host), std::move(options));
}

std::uint16_t CUProxy::LocalPort() const {
  std::lock_guard lk(mu_);
  return server_ ? server_->Server().LocalPort() : 0;
}

std::optional<udp::Addr> CUProxy::LearnedAddr(std::uint8_t id) const {
  std::lock_guard lk(mu_);
  if (!server_) return std::nullopt;
  return server_->Server().GetAddr(id);
}

std::size_t CUProxy::WorkerTasks() const {
  if (options_.Workers > 0) return options_.Workers;
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

helpers::Error CUProxy::Start(const shared::CUProxyParts& parts) {
  std::lock_guard lk(mu_);
  if (started_ || closing_) return helpers::Error("Proxy is already started");

  auto server = udp::NewCUUDPCServer(port_, host_);
  if (!server) return server.Err();

  auto run = std::make_shared<Run>();
  run->settings = parts.Settings;
  if (run->settings) run->backend = run->settings->Backend;
  run->store = parts.ChannelWorkers;
  run->timestamp = parts.TimeStamp ? parts.TimeStamp : std::make_shared<types::TimeStamp>();
  run->recorder = parts.Recorder;
  run->counts = parts.Counts;
  run->mcu = parts.MCU;
  run->clock = options_.Clock ? options_.Clock : helpers::SystemClock();
  run->silencePeriod = std::max(options_.SilencePeriod, std::chrono::nanoseconds(1));
  run->recordsPerTask = options_.RecordsPerTask;

  if (run->settings) {
    for (const auto& [id, mcu] : run->settings->Mcus.All()) run->racks.set(id);
    run->mcuCount = run->settings->Mcus.Size();
  }
  std::size_t workers = 0;
  if (run->store) {
    std::vector<shared::WorkerKey> keys;
    run->store->All([&](const shared::WorkerKey& key, shared::Worker&) {
      keys.push_back(key);
      return true;
    });
    std::vector<std::pair<shared::WorkerKey, std::shared_ptr<shared::Worker>>> found;
    for (const auto& key : keys) {
      if (auto w = run->store->GetWorker(key)) found.emplace_back(key, std::move(w));
    }
    run->channelTable.Build(std::move(found));
    workers = run->store->Length();
  }

  run->channels.Proxy = std::make_shared<helpers::Chan<udpDataChannel>>(kQueuedSequences);
  run->channels.IV = std::make_shared<helpers::Chan<helpers::IVData>>(workers);
  run->channels.Update = std::make_shared<helpers::Chan<shared::ChannelUnitUpdate>>(workers);
  run->channels.IVWriter = std::make_shared<helpers::Chan<std::vector<helpers::IVData>>>(0);
  if (helpers::Error err = run->assemblies.Map(kQueuedSequences + 2, run->mcuCount * kDatagram)) return err;
  run->lastDatagram.store(run->clock->Now().count());

  const std::size_t tasks = WorkerTasks();
  for (std::size_t i = 0; i < tasks; ++i) run->jobs.push_back(std::make_unique<helpers::Chan<workerJob>>(1));
  for (std::size_t s = 0; s <= tasks; ++s) {
    run->channels.Counts.push_back(std::make_shared<helpers::Outbox<helpers::IntegratedData>>(workers));
  }

  // Arrival times from the socket mean something only next to the process's
  // own clocks; with clocks of its own the link dates datagrams as it reads them.
  run->receiveTimes = !options_.Clock && !(*server)->Server().EnableReceiveTimes();
  server_ = std::move(*server);
  run->server = server_.get();
  run_ = run;
  cancel_ = std::stop_source();
  const std::stop_token stop = cancel_.get_token();

  wg_->Go("cu-proxy.runProxy", [run, stop] { runProxy(run, stop); });
  wg_->Go("cu-proxy.startIvDataWriter", [run, stop] { startIvDataWriter(run, stop); });
  wg_->Go("cu-proxy.runHandler", [run, stop] { runHandler(run, stop); });
  for (std::size_t i = 0; i < tasks; ++i) {
    wg_->Go("cu-proxy.runWorker", [run, i] { runWorker(run, i); });
  }

  started_ = true;
  helpers::Say("CU Proxy started port " + port_);
  return {};
}

helpers::Error CUProxy::Close() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lk(mu_);
    if (!started_ || closing_) return helpers::Error("proxy not running");
    closing_ = true;
    helpers::Say("Stopping CU Proxy tasks");
    cancel_.request_stop();
    // Wakes the reader; the descriptor stays open until the tasks are gone,
    // so no send can reach a descriptor number the system hands out again.
    helpers::Say("Closing CU Proxy UDP Server");
    server_->Server().Shutdown();
    helpers::Say("Closing CU Proxy Tickers");
    run = run_;
  }
  // Worker tasks finish the jobs they hold and end; a handler that never ran
  // cannot leave them waiting.
  run->closeJobs();

  helpers::Say("Waiting for CU Proxy tasks to finish");
  wg_->Wait();

  helpers::Say("Clean Up Channels");
  run->channels.Proxy->Close();
  run->channels.IV->Close();
  run->channels.Update->Close();
  run->channels.IVWriter->Close();

  {
    std::lock_guard lk(mu_);
    server_->Server().Close();
    server_.reset();
    run_.reset();
    started_ = false;
    closing_ = false;
  }
  helpers::Say("CU Proxy closed");
  return {};
}

}  // namespace datastream
