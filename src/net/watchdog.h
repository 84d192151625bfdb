#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "sys/blocking_call.h"

namespace orvane::net {

// Looks at the thread that runs the event loop once a tick (sys::kTickMs).
// A blocking call seen in progress at two ticks in a row is stuck: the
// watchdog relieves its thread of the loop, marks the call's name (later
// requests for it go to the BlockingPool) and calls `relieve`, which hands
// the loop to a new thread. So the loop stalls for two ticks at most.
//
// While no blocking call is in progress on any thread, the watchdog sleeps
// (an idle service is never woken): there is nothing to find stuck and no
// call's duration to count. The next call to begin wakes it, and it ticks
// until calls have ended again, so a call that begins while it sleeps is
// judged by the same two ticks as any other. A stuck call keeps it ticking
// until the call returns, whichever thread it holds.
//
// A thread that runs the loop takes a slot with enter() and gives it back
// with leave(). Slots are reused: there are never more of them than threads
// that ran the loop at the same time, stuck ones included.
class Watchdog {
 public:
  explicit Watchdog(std::function<void()> relieve);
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
  // the slot relieved and the call's name slow, and returns true.
  static bool claimStuck(sys::BlockingSlot& slot, std::uint64_t& seen) noexcept;

 private:
  void watch();

  std::function<void()> relieve_;
  std::mutex mu_;
  std::condition_variable cv_;
  sys::BlockingSlot* active_ = nullptr;  // the slot of the thread that runs the loop
  std::deque<sys::BlockingSlot> slots_;  // never shrinks: slots stay valid
  std::vector<sys::BlockingSlot*> free_;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace orvane::net
