#include "blocking/watchdog.h"

#include <chrono>
#include <string>
#include <utility>

#include "blocking/thread.h"

namespace orvane::blocking {
namespace {

thread_local BlockingSlot* tSlot = nullptr;

}  // namespace

Watchdog::Watchdog(BlockingCalls& calls, std::function<bool(bool again)> relieve)
    : calls_(calls), relieve_(std::move(relieve)), thread_([this] { watch(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  cv_.notify_all();
  // After ending_ is set: a watch() that has not seen it yet read the
  // generation before, so this moves the generation it sleeps on.
  calls_.wakeWatchers();
  thread_.join();
}

void Watchdog::enter() {
  std::lock_guard lock(mu_);
  if (free_.empty()) {
    tSlot = &slots_.emplace_back();
  } else {
    tSlot = free_.back();
    free_.pop_back();
  }
  active_ = tSlot;
  bindThread(&calls_, tSlot);
}

void Watchdog::leave() {
  bindThread(nullptr, nullptr);
  std::lock_guard lock(mu_);
  if (active_ == tSlot) active_ = nullptr;
  free_.push_back(tSlot);
  tSlot = nullptr;
}

std::size_t Watchdog::slots() {
  std::lock_guard lock(mu_);
  return slots_.size();
}

bool Watchdog::claimStuck(BlockingCalls& calls, BlockingSlot& slot, std::uint64_t& seen) {
  std::uint64_t state = slot.state.load(std::memory_order_acquire);
  const bool inCall = (state & 1) != 0 && (state & BlockingSlot::kRelieved) == 0;
  if (!inCall || state != seen) {
    seen = inCall ? state : 0;
    return false;
  }
  seen = 0;
  if (!slot.state.compare_exchange_strong(state, state | BlockingSlot::kRelieved, std::memory_order_acq_rel)) {
    return false;  // the call ended just now
  }
  // Read only now: a relieved thread never writes its slot again, so the
  // path is the stuck call's, not that of a call begun after the look
  // above; it keeps the path until told that it has been copied.
  const std::string path(slot.path);
  calls.relievedOne();
  slot.state.fetch_or(BlockingSlot::kCopied, std::memory_order_acq_rel);
  calls.marks.markSlow(path);
  return true;
}

void Watchdog::watch() {
  nameThread("orvane-watchdog");
  std::uint64_t seen = 0;
  const BlockingSlot* looked = nullptr;  // the slot `seen` was read from
  bool relieving = false;                // a relieve_() that failed, to try again
  std::unique_lock lock(mu_);
  while (!ending_) {
    cv_.wait_for(lock, std::chrono::milliseconds(BlockingCalls::kTickMs));
    calls_.advanceTick();
    if (active_ != looked) seen = 0;
    looked = active_;
    if (relieving) {
      relieving = !relieve_(true);
    } else if (active_ != nullptr && claimStuck(calls_, *active_, seen)) {
      active_ = nullptr;
      relieving = !relieve_(false);
    }
    if (!relieving && !calls_.callsInProgress()) {
      // Read under the lock that ending_ is set under, and before looking at
      // it: the destructor's wake-up comes after, so it cannot be missed.
      const std::uint32_t generation = calls_.watchGeneration();
      if (ending_) break;
      lock.unlock();
      calls_.sleepUntilCall(generation);
      lock.lock();
      // What was seen before the sleep says nothing about the calls now.
      seen = 0;
    }
  }
}

}  // namespace orvane::blocking
