#pragma once

#include <cstdint>

namespace orvane::sys {

// Marks a system call that may block for an unbounded time (statfs on a dead
// network mount). The event loop's monitor sees the mark and lets another
// thread take over the loop while this one waits, so only the requests that
// wait for that call are held. Costs two uncontended atomic operations.
class BlockingCall {
 public:
  BlockingCall() noexcept;
  ~BlockingCall();
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;
};

struct BlockingState {
  int inProgress = 0;        // calls entered and not yet left
  std::uint64_t left = 0;    // calls left since the process started
};

BlockingState blockingState() noexcept;

}  // namespace orvane::sys
