#pragma once

// Giving back to the system what large documents leave in the allocator.
// Handling the settings document or a reply of every channel (about 1.3 MB
// at 255 racks) takes memory from the arena of the thread that does it (an
// HTTP worker, the timer thread that saves the document); glibc keeps the
// freed part of that arena for good. With the allocator tuned, the free end
// of an arena goes back as it is freed; a trim after such work, once its
// buffers are freed, hands back the free pages left between what stays in
// use, in every arena.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "helpers/Clock.hpp"

namespace helpers {

// Sets the allocator so that a thread's arena gives back the free memory at
// its end beyond kTopPad as soon as it is freed, as the main heap does:
// glibc otherwise raises that bar to twice the largest block it ever handed
// back to the system, so that one large document keeps the arena of every
// thread that handled one at its peak. kTopPad is room for the largest reply
// the model makes (every channel of 255 racks: about 1.4 MB), so that a
// script reading the whole model in a loop does not take its pages afresh
// from the system each time. Blocks up to kMmapThreshold come from the
// arenas, larger ones are mapped on their own and unmapped when freed. For
// the start, before any thread.
void TuneAllocator();
inline constexpr std::size_t kMmapThreshold = std::size_t{4} << 20;
inline constexpr std::size_t kTopPad = std::size_t{3} << 19;  // 1.5 MiB

// Schedules one trim of the allocator's free memory after work that handled
// a large document. Work below kLarge bytes is ignored; a large one asks for
// a trim `delay` after it (its buffers are freed by then: a reply's body
// after it is written), at most one pending at a time, so that a script
// reading the whole model in a loop causes one trim per delay.
class MemoryTrimmer {
 public:
  static constexpr std::size_t kLarge = std::size_t{256} << 10;
  static constexpr std::chrono::seconds kDelay{1};

  MemoryTrimmer(std::shared_ptr<Clock> clock, std::function<void()> trim, std::chrono::nanoseconds delay = kDelay);

  // Work that handled `bytes` (a request's body, its reply, a saved
  // document) has finished.
  void Done(std::size_t bytes);

 private:
  // Shared with the pending trim, which may run after the trimmer is gone.
  struct State {
    std::function<void()> trim;
    std::mutex mu;
    bool pending = false;
  };
  std::shared_ptr<Clock> clock_;
  std::chrono::nanoseconds delay_;
  std::shared_ptr<State> state_;
};

// Done(bytes) on the process's trimmer: the process's clock, and
// `malloc_trim(0)` (which walks every arena) on its timer thread.
void LargeWorkDone(std::size_t bytes);

// Puts `trimmer` in the place of the process's (tests); returns the one it
// replaces.
std::shared_ptr<MemoryTrimmer> SetProcessTrimmer(std::shared_ptr<MemoryTrimmer> trimmer);

}  // namespace helpers
