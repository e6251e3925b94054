#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "helpers/Error.hpp"

namespace web::detail {

// A request body handed to its handler piece by piece while it arrives (a
// route whose limits ask for it: uploads). Two buffers go round between the
// connection's strand, which fills them from the socket, and the handler's
// worker, which reads them: when the handler lags, reading from the socket
// pauses until it frees one, so the body never lies in memory beyond them.
// They are allocated only while bytes are in hand.
class BodyPieces {
 public:
  static constexpr std::size_t kPieceSize = 64 * 1024;
  // `resume` is called (from the worker, with this) when a freed buffer lets
  // a paused read go on.
  explicit BodyPieces(std::function<void(const BodyPieces*)> resume);

  // ---- the strand
  // A free buffer of kPieceSize bytes; nullptr when both are out (the read
  // pauses).
  char* TakeFree();
  // The strand waits for the next bytes of a body that trickles in: the
  // buffers' memory goes as soon as neither is out, and comes back with the
  // next TakeFree.
  void ReleaseIfIdle();
  // The first `n` bytes of a buffer from TakeFree are the next piece; `last`:
  // the body ends with it.
  void Put(char* buffer, std::size_t n, bool last);
  void Fail(helpers::Error err);
  bool Failed() const;
  // The whole body was put (and nothing failed).
  bool Complete() const;

  // ---- the handler's side, with no thread waiting: `ready` is
  // called (from the strand or a worker, never while a consumer runs) when a
  // piece, the end or a failure waits; the consumer then takes them with
  // TryNext until that has nothing, and is called again for the next.
  void Consume(std::function<void()> ready);
  // The next piece without waiting; nullopt when none has arrived yet. After
  // the end or a failure `ready` is never called again.
  std::optional<helpers::Result<std::string_view>> TryNext();

 private:
  std::size_t IndexOf(const char* buffer) const;

  mutable std::mutex mu_;
  std::vector<char> storage_;
  std::vector<std::size_t> free_;
  std::deque<std::pair<std::size_t, std::size_t>> ready_;  // (buffer, bytes)
  std::optional<std::size_t> lent_;                        // the piece the worker holds
  bool last_ = false;
  bool paused_ = false;
  helpers::Error failed_;
  std::function<void(const BodyPieces*)> resume_;
  std::function<void()> consumer_;  // the consumer's wake-up (Consume)
  bool consuming_ = false;          // a consumer runs, or has been called
  bool handedEnd_ = false;          // the end or the failure went to the consumer
  bool waitingForBytes_ = false;    // the strand waits for the socket (from ReleaseIfIdle to TakeFree)

  // Takes the wake-up to call when something waits and no consumer runs; under mu_.
  std::function<void()> wakeConsumerLocked();
  // Gives the lent buffer back; true when the paused read may go on; under mu_.
  bool returnLentLocked();
};

}  // namespace web::detail
