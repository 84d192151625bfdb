#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace orvane::sys {

// Marks a system call that may block for an unbounded time (statfs on a dead
// network mount), and names what it works on: a path, say.
//
// A thread that runs the event loop publishes a slot (watchedBy); a watchdog
// reads it. A call that is still in progress one tick later is stuck: the
// watchdog marks its name as one that may block and hands the loop to
// another thread, so the stuck call holds only its own request. Later work on
// a marked name asks mayBlock() first and runs where blocking costs nothing.
// A call on a marked name that comes back within a tick clears the mark.
//
// On the fast path the mark costs a hash of the name and a few uncontended
// atomic operations; no clock is read: time is the watchdog's tick count.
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

// A loop thread's slot. `state` is 0 outside a blocking call; inside one it
// holds the call's sequence number (odd), and the watchdog may add kReplaced
// to it, which hands the loop to another thread.
struct BlockingSlot {
  static constexpr std::uint64_t kReplaced = std::uint64_t{1} << 63;
  std::atomic<std::uint64_t> state{0};
  std::atomic<std::uint64_t> key{0};
  std::uint64_t sequence = 0;  // touched by the owning thread only
};

// Publishes `slot` as the calling thread's (nullptr: none).
void watchedBy(BlockingSlot* slot) noexcept;

// True when the calling thread has been relieved of the loop: a blocking
// call it made was taken to be stuck and another thread runs the loop now.
// Cleared by watchedBy().
bool relieved() noexcept;

// True when a call on `name` has lately been slow to return.
bool mayBlock(std::string_view name) noexcept;

// The marks themselves, for the watchdog and for tests.
std::uint64_t blockingKey(std::string_view name) noexcept;
void markSlow(std::uint64_t key) noexcept;
void markFast(std::uint64_t key) noexcept;

// The watchdog's clock, advanced once per tick (kTickMs). A call that ends
// in the tick it began in clears its name's mark; one that spans two ticks
// or more sets it. Without a watchdog the clock stands still and every call
// counts as quick.
inline constexpr int kTickMs = 5;
void advanceTick() noexcept;

}  // namespace orvane::sys
