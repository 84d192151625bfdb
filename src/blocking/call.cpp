#include "blocking/call.h"

#include "blocking/blocking_calls.h"

namespace orvane::blocking {
namespace {

struct Binding {
  BlockingCalls* calls = nullptr;
  BlockingSlot* slot = nullptr;
  bool relieved = false;
};
thread_local Binding tBinding;

}  // namespace

void bindThread(BlockingCalls* calls, BlockingSlot* slot) noexcept { tBinding = {calls, slot, false}; }

bool relieved() noexcept { return tBinding.relieved; }

void BlockingCalls::sleepUntilCall(std::uint32_t generation) noexcept {
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  if (calls_.load(std::memory_order_seq_cst) == 0) generation_.wait(generation, std::memory_order_seq_cst);
  sleepers_.fetch_sub(1, std::memory_order_seq_cst);
}

void BlockingCalls::wakeWatchers() noexcept {
  generation_.fetch_add(1, std::memory_order_seq_cst);
  generation_.notify_all();
}

BlockingCall::BlockingCall(std::string_view path) noexcept : calls_(tBinding.calls), path_(path) {
  if (calls_ == nullptr) return;
  if (BlockingSlot* slot = tBinding.slot) {
    slot->sequence += 2;
    slot->path.assign(path);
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
    const std::uint64_t state = slot->state.exchange(0, std::memory_order_acq_rel);
    if ((state & BlockingSlot::kRelieved) != 0) {
      // Another thread runs the loop now; this one finishes its request up
      // to its next wait and leaves the loop.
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
