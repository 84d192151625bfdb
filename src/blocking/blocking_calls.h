#pragma once

// Blocking calls: system calls that may block for an unbounded time, of which
// the service has one, statfs (a dead or slow network mount). This is the
// design in one place; every other comment on it points here. A statfs runs
// where the report is written, on the event loop's thread, inside a
// BlockingCall (call.h) that names its path. The loop's Watchdog (watchdog.h)
// looks at that thread once a tick while any call is in progress and sleeps
// while none is; a call seen at two ticks in a row is stuck: the watchdog
// marks its path slow (marks.h), hands the loop to a new thread (or, when
// none can be created, to the main thread, which stands by for that while
// serving), and the stuck thread, once its call returns, finishes its
// request up to the next wait, hands it back to the loop and leaves (or
// takes the loop back when nobody took it over: a thread that cannot be
// created is never fatal). A
// report meets its paths in list order and looks at each one's mark just
// before measuring it, wherever it stands (its first path or one after a
// wait), so the loop's thread meets a slow path at most once, when it is not
// known yet. For a marked path the report parks: it holds no thread and no
// more than its state (its path list, how far it got and the answer so far),
// and waits in the Pool (pool.h) for a call on that path; once that call is
// in, the report goes on with its next path on the loop. A long report also
// parks for a moment when it has run for 2 ms while others wait for
// the loop, so that the loop serves them between its paths. The pool's calls
// are shared: a call's figures answer every report that arrived before the
// call began and none that came later (no figures older than the request: no
// cache), so reports that park together share one call, and a report joins a
// call that is in flight if it began after the report arrived. At most two
// calls per path run at once, one while the path has not answered in the last
// second (a dead mount holds one thread, and a mount that recovers gets a
// handful of calls, not one per waiting report); when no thread can be
// created, the pool's own thread makes the call. Threads belong to calls, not
// to requests: their number never grows with the number of reports. A parked
// report whose client has gone (closed its side or reset the connection) is
// dropped at once and its socket closed; its share of a call is given up: a
// call not begun yet is not made for it, and the figures of one in flight are
// thrown away when it returns, which is when its few hundred bytes are freed.
// All of this state lives in one BlockingCalls object that main owns and hands
// to the loop and the pool; tests make their own. The fast path (every file
// system answers) makes no thread hop and takes no lock: a relaxed load says
// that nothing is marked, and the watchdog, asleep, is woken by the first call
// (one system call) and stays awake until a tick finds none in progress.
//
// Files: blocking_calls.h (this: the owner), marks.h (paths lately slow),
// call.h (one call, and a thread's binding to its owner), statfs_call.h
// (the statfs call), watchdog.h, pool.h, inbox.h (the lock-free list the
// pool and the loop are handed work on), thread.h (how every thread here
// starts, named for its part: orvane-loop, orvane-watchdog, orvane-pool,
// orvane-statfs). The parked report itself is
// service/storage_handler.cpp; http/parked.h is how any answer parks.
// Dependencies: net (the loop, its watchdog) and storage (the statfs call)
// use this folder, which uses nothing else of the project: only the
// standard library and the system.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "blocking/marks.h"

namespace orvane::blocking {

class BlockingCalls {
 public:
  BlockingCalls() = default;
  BlockingCalls(const BlockingCalls&) = delete;
  BlockingCalls& operator=(const BlockingCalls&) = delete;

  // The paths whose calls were lately slow: a call that spans two ticks or
  // more marks its path, one that ends in the tick it began in clears it.
  Marks marks;

  // The watchdogs' clock, advanced once per tick. Without a watchdog it
  // stands still and every call counts as quick. It stands still as well
  // while no call is in progress: a call that begins then wakes the
  // watchdogs, so its duration is still counted from the tick it began in.
  static constexpr int kTickMs = 5;
  void advanceTick() noexcept { tick_.fetch_add(1, std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t tick() const noexcept { return tick_.load(std::memory_order_relaxed); }

  // The order of arrivals and of the pool's calls: now() read when a
  // report arrives is below the stamp of every call begun after it.
  [[nodiscard]] std::uint64_t now() const noexcept { return clock_.load(std::memory_order_seq_cst); }
  std::uint64_t beginCall() noexcept { return clock_.fetch_add(1, std::memory_order_seq_cst) + 1; }

  // True while a call is in progress on any thread bound to this object,
  // stuck ones included.
  [[nodiscard]] bool callsInProgress() const noexcept { return calls_.load(std::memory_order_seq_cst) != 0; }

  // A watchdog's sleep while no call is in progress. `generation` is
  // watchGeneration() read before the watchdog last looked at its own
  // reasons to stay awake; sleepUntilCall returns at once if a call is in
  // progress or the generation has moved since, else once a call begins or
  // wakeWatchers() is called. Spurious returns are possible.
  [[nodiscard]] std::uint32_t watchGeneration() const noexcept { return generation_.load(std::memory_order_seq_cst); }
  void sleepUntilCall(std::uint32_t generation) noexcept;
  void wakeWatchers() noexcept;
  // Watchdogs asleep now, for tests.
  [[nodiscard]] int sleepingWatchers() const noexcept { return sleepers_.load(std::memory_order_seq_cst); }

  // Work that waits for a thread none could be created for (a pool's
  // keeper, under a pids limit): a thread about to leave, a loop's thread
  // relieved in a call that has returned, runs it instead with spare().
  void wantThread(std::function<void()> work);
  void spare();
  // Threads relieved of a loop that have not come back from their call:
  // each will call spare() or returned() once it has.
  void relievedOne() noexcept { relievedOut_.fetch_add(1, std::memory_order_acq_rel); }
  void returned() noexcept { relievedOut_.fetch_sub(1, std::memory_order_acq_rel); }
  [[nodiscard]] bool spareComing() const noexcept { return relievedOut_.load(std::memory_order_acquire) > 0; }

 private:
  friend class BlockingCall;

  std::atomic<std::uint64_t> tick_{0};
  std::atomic<std::uint64_t> clock_{0};
  // A call and a watchdog that goes to sleep meet through these two counts,
  // each raising its own and then reading the other's (sequentially
  // consistent, both): at least one of them sees the other, so either the
  // watchdog stays awake or the call wakes it.
  std::atomic<int> calls_{0};
  std::atomic<int> sleepers_{0};
  // What sleeping watchdogs wait on; moved to wake them.
  std::atomic<std::uint32_t> generation_{0};
  std::atomic<int> relievedOut_{0};
  std::mutex wantedMu_;
  std::function<void()> wanted_;
};

}  // namespace orvane::blocking
