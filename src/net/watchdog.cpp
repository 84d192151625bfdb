#include "net/watchdog.h"

#include <chrono>
#include <utility>

namespace orvane::net {
namespace {

thread_local sys::BlockingSlot* tSlot = nullptr;

}  // namespace

Watchdog::Watchdog(std::function<void()> relieve) : relieve_(std::move(relieve)), thread_([this] { watch(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  cv_.notify_all();
  // After ending_ is set: a watch() that has not seen it yet read the
  // generation before, so this moves the generation it sleeps on.
  sys::wakeWatchers();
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
  sys::watchedBy(tSlot);
}

void Watchdog::leave() {
  sys::watchedBy(nullptr);
  std::lock_guard lock(mu_);
  if (active_ == tSlot) active_ = nullptr;
  free_.push_back(tSlot);
  tSlot = nullptr;
}

std::size_t Watchdog::slots() {
  std::lock_guard lock(mu_);
  return slots_.size();
}

bool Watchdog::claimStuck(sys::BlockingSlot& slot, std::uint64_t& seen) noexcept {
  std::uint64_t state = slot.state.load(std::memory_order_acquire);
  const bool inCall = (state & 1) != 0 && (state & sys::BlockingSlot::kRelieved) == 0;
  if (!inCall || state != seen) {
    seen = inCall ? state : 0;
    return false;
  }
  seen = 0;
  if (!slot.state.compare_exchange_strong(state, state | sys::BlockingSlot::kRelieved, std::memory_order_acq_rel)) {
    return false;  // the call ended just now
  }
  // Read only now: a relieved thread never writes its slot again, so the key
  // is the stuck call's, not that of a call begun after the look above.
  sys::markSlow(slot.key.load(std::memory_order_acquire));
  return true;
}

void Watchdog::watch() {
  std::uint64_t seen = 0;
  const sys::BlockingSlot* looked = nullptr;  // the slot `seen` was read from
  std::unique_lock lock(mu_);
  while (!ending_) {
    cv_.wait_for(lock, std::chrono::milliseconds(sys::kTickMs));
    sys::advanceTick();
    if (active_ != looked) seen = 0;
    looked = active_;
    if (active_ != nullptr && claimStuck(*active_, seen)) {
      active_ = nullptr;
      relieve_();
    }
    if (!sys::callsInProgress()) {
      // Read under the lock that ending_ is set under, and before looking at
      // it: the destructor's wake-up comes after, so it cannot be missed.
      const std::uint32_t generation = sys::watchGeneration();
      if (ending_) break;
      lock.unlock();
      sys::sleepUntilCall(generation);
      lock.lock();
      // What was seen before the sleep says nothing about the calls now.
      seen = 0;
    }
  }
}

}  // namespace orvane::net
