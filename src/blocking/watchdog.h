#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "blocking/blocking_calls.h"
#include "blocking/call.h"

namespace orvane::blocking {

// Looks at the thread that runs an event loop once a tick while a call is
// in progress, sleeps while none is, and relieves a thread stuck in a call
// of the loop (the design: blocking_calls.h). `relieve(again)` hands the
// loop to a new thread; it returns false when none could be started, and
// the watchdog calls it again (`again` true) every tick until it returns
// true: a thread has started, or the stuck one came back and took the loop
// over itself.
//
// A thread that runs the loop takes a slot with enter() and gives it back
// with leave(). Slots are reused: there are never more of them than threads
// that ran the loop at the same time, stuck ones included.
class Watchdog {
 public:
  Watchdog(BlockingCalls& calls, std::function<bool(bool again)> relieve);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The calling thread runs the loop from now on; its calls are watched.
  void enter();
  // The calling thread no longer runs the loop: it stopped, or was relieved
  // and has finished its request.
  void leave();

  // Slots made so far, for tests.
  [[nodiscard]] std::size_t slots();

  // One tick's look at `slot`; `seen` is the state the last look found.
  // Claims the call as stuck when it is the same call as a tick ago: marks
  // the slot relieved and the call's path slow in `calls`, and returns true.
  static bool claimStuck(BlockingCalls& calls, BlockingSlot& slot, std::uint64_t& seen);

 private:
  void watch();

  BlockingCalls& calls_;
  std::function<bool(bool again)> relieve_;
  std::mutex mu_;
  std::condition_variable cv_;
  BlockingSlot* active_ = nullptr;  // the slot of the thread that runs the loop
  std::deque<BlockingSlot> slots_;  // never shrinks: slots stay valid
  std::vector<BlockingSlot*> free_;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace orvane::blocking
