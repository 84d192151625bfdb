#pragma once

// Blocking calls: system calls that may block for an unbounded time, of
// which the service has one, statfs (a dead or slow network mount). This is
// the design in one place; the files named here hold its parts.
//
// - sys/blocking_call.h (this file): BlockingCall marks a call in progress
//   and names what it works on (a path). Names whose calls were lately slow
//   are marked; mayBlock(name) asks.
// - sys/statfs_call.h: the statfs call itself, a BlockingCall.
// - net/watchdog.h: looks at the thread that runs the event loop every tick
//   while any blocking call is in progress, and sleeps while none is. A
//   blocking call in progress two ticks in a row is stuck: the watchdog
//   marks its name and hands the loop to a new thread.
// - net/event_loop.h: the loop, which one thread runs at a time.
// - net/blocking_pool.h: the threads for calls on names known to be slow.
//   Requests that wait on the same name share its next call that has not
//   begun; a few calls per name run at once, so threads belong to calls,
//   not to requests.
// - service/storage_handler.h: measures paths inline on the loop, or, for a
//   path known to be slow, waits for the pool's next call on it.
//
// The fast path (every file system answers) makes no thread hop: statfs runs
// on the loop's thread, and marking it costs a hash and a few uncontended
// atomic operations. A call that finds the watchdog asleep wakes it with a
// system call; the watchdog then stays awake until a tick finds no call in
// progress, and calls meanwhile cost none.
//
// The one rule a relieved thread follows: once its stuck call returns it
// finishes the request it was serving up to its next wait, hands that
// request back to the loop (EventLoop::hop) and leaves. It never touches the
// loop's state again, and nothing waits for it: not the loop, not the end
// of the process.

#include <atomic>
#include <cstdint>
#include <string_view>

namespace orvane::sys {

// Marks the enclosing scope as one blocking call on `name`.
class BlockingCall {
 public:
  explicit BlockingCall(std::string_view name) noexcept;
  ~BlockingCall();
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;

 private:
  std::uint64_t key_;
  std::uint64_t startTick_;
};

// True when a call on `name` has lately been slow to return: one that spans
// two ticks or more marks its name, one that ends in the tick it began in
// clears the mark.
bool mayBlock(std::string_view name) noexcept;

// Where a thread that runs the event loop shows the watchdog its blocking
// call. `state` is 0 outside a call; inside one it holds the call's sequence
// number (odd), and the watchdog may add kRelieved to it, which hands the
// loop to another thread. `key` names the call's name; it is written before
// `state`.
struct BlockingSlot {
  static constexpr std::uint64_t kRelieved = std::uint64_t{1} << 63;
  std::atomic<std::uint64_t> state{0};
  std::atomic<std::uint64_t> key{0};
  std::uint64_t sequence = 0;  // the owning thread's only
};

// Publishes `slot` as the calling thread's (nullptr: none), and clears
// relieved().
void watchedBy(BlockingSlot* slot) noexcept;

// True once a blocking call of this thread was found stuck and another
// thread runs the loop now.
bool relieved() noexcept;

// The marks by key, for the watchdog and for tests.
std::uint64_t blockingKey(std::string_view name) noexcept;
void markSlow(std::uint64_t key) noexcept;
void markFast(std::uint64_t key) noexcept;

// The watchdog's clock, advanced once per tick. Without a watchdog it stands
// still and every call counts as quick. It stands still as well while no
// blocking call is in progress anywhere: a call that begins then wakes the
// watchdogs, so its duration is still counted from the tick it began in.
inline constexpr int kTickMs = 5;
void advanceTick() noexcept;
std::uint64_t tick() noexcept;

// True while a blocking call is in progress on any thread, stuck ones
// included.
bool callsInProgress() noexcept;

// The watchdog's sleep while no call is in progress. `generation` is
// watchGeneration() read before the watchdog last looked at its own reasons
// to stay awake; sleepUntilCall returns at once if a call is in progress or
// the generation has moved since, else once a call begins or wakeWatchers()
// is called. Spurious returns are possible: the watchdog looks again.
std::uint32_t watchGeneration() noexcept;
void sleepUntilCall(std::uint32_t generation) noexcept;
// Wakes every sleeping watchdog (one of them is ending).
void wakeWatchers() noexcept;
// Watchdogs asleep now, for tests.
int sleepingWatchers() noexcept;

}  // namespace orvane::sys
