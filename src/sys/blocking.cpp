/*
 * Keeps two process-wide counts, of BlockingCall objects alive and of those destroyed so far,
 * which blockingState() reads without a lock.
 */
#include "sys/blocking.h"

#include <atomic>

namespace orvane::sys {
namespace {
std::atomic<int> gInProgress{0};
std::atomic<std::uint64_t> gLeft{0};
}  // namespace

BlockingCall::BlockingCall() noexcept { gInProgress.fetch_add(1, std::memory_order_relaxed); }

BlockingCall::~BlockingCall() {
  gLeft.fetch_add(1, std::memory_order_relaxed);
  gInProgress.fetch_sub(1, std::memory_order_relaxed);
}

BlockingState blockingState() noexcept {
  // Two separate loads, not one snapshot: a call ending between them can appear in both counts.
  return {gInProgress.load(std::memory_order_relaxed), gLeft.load(std::memory_order_relaxed)};
}

}  // namespace orvane::sys
