#include "blocking/call.h"

#include <pthread.h>

#include <thread>
#include <utility>

#include "blocking/blocking_calls.h"
#include "blocking/thread.h"

namespace orvane::blocking {

void bindThread(BlockingCalls* calls, BlockingSlot* slot) noexcept { tBinding = {calls, slot, false}; }

void BlockingCalls::sleepUntilCall(std::uint32_t generation) noexcept {
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  if (calls_.load(std::memory_order_seq_cst) == 0) generation_.wait(generation, std::memory_order_seq_cst);
  sleepers_.fetch_sub(1, std::memory_order_seq_cst);
}

void BlockingCalls::wantThread(std::function<void()> work) {
  const std::lock_guard lock(wantedMu_);
  wanted_ = std::move(work);
}

void BlockingCalls::spare() {
  returned();
  std::function<void()> work;
  {
    const std::lock_guard lock(wantedMu_);
    work = std::exchange(wanted_, nullptr);
  }
  if (!work) return;
  // The thread has left the loop: while it serves the pool, it is named so.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  nameThread("orvane-pool");
  work();
  nameThread(name);
}

void BlockingCalls::wakeWatchers() noexcept {
  generation_.fetch_add(1, std::memory_order_seq_cst);
  generation_.notify_all();
}

BlockingCall::BlockingCall(std::string_view path) noexcept : calls_(tBinding.calls), path_(path) {
  if (calls_ == nullptr) return;
  if (BlockingSlot* slot = tBinding.slot) {
    slot->sequence += 2;
    slot->path = path;
    slot->state.store(slot->sequence | 1, std::memory_order_release);
  }
  calls_->calls_.fetch_add(1, std::memory_order_seq_cst);
  if (calls_->sleepers_.load(std::memory_order_seq_cst) != 0) calls_->wakeWatchers();
  // Read once the call counts: a watchdog that went to sleep before it has
  // not ticked since, so the call's ticks are its own.
  startTick_ = calls_->tick();
}

BlockingCall::~BlockingCall() {
  if (calls_ == nullptr) return;
  if (BlockingSlot* slot = tBinding.slot) {
    std::uint64_t state = slot->state.load(std::memory_order_acquire);
    while ((state & BlockingSlot::kRelieved) == 0) {
      if (slot->state.compare_exchange_weak(state, 0, std::memory_order_acq_rel)) break;
    }
    if ((state & BlockingSlot::kRelieved) != 0) {
      // Claimed: the path stays until the watchdog has copied it, a moment
      // at most. Another thread runs the loop now; this one finishes its
      // request up to its next wait and leaves the loop.
      while ((state & BlockingSlot::kCopied) == 0) {
        std::this_thread::yield();
        state = slot->state.load(std::memory_order_acquire);
      }
      slot->state.store(0, std::memory_order_release);
      tBinding.relieved = true;
      tBinding.slot = nullptr;
    }
  }
  const std::uint64_t ticks = calls_->tick() - startTick_;
  if (ticks >= 2) {
    calls_->marks.markSlow(path_);
  } else if (ticks == 0) {
    calls_->marks.markFast(path_);
  }
  calls_->calls_.fetch_sub(1, std::memory_order_release);
}

}  // namespace orvane::blocking
