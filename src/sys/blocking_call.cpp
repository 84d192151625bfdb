#include "sys/blocking_call.h"

#include <array>

namespace orvane::sys {
namespace {

thread_local BlockingSlot* tSlot = nullptr;
thread_local bool tRelieved = false;

// The names marked slow, by key (0: a free entry). A handful at most in
// practice; a name that finds no room is simply not marked.
std::array<std::atomic<std::uint64_t>, 64> gMarks{};
std::atomic<int> gMarked{0};

std::atomic<std::uint64_t> gTick{0};

// A call and a watchdog that goes to sleep meet through these two counts,
// each raising its own and then reading the other's (sequentially
// consistent, both): at least one of them sees the other, so either the
// watchdog stays awake or the call wakes it.
std::atomic<int> gCalls{0};
std::atomic<int> gSleepers{0};
// What sleeping watchdogs wait on; moved to wake them.
std::atomic<std::uint32_t> gGeneration{0};

bool isMarked(std::uint64_t key) noexcept {
  for (const auto& m : gMarks) {
    if (m.load(std::memory_order_relaxed) == key) return true;
  }
  return false;
}

}  // namespace

std::uint64_t blockingKey(std::string_view name) noexcept {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (const char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h | 1;  // never 0, the free entry
}

void markSlow(std::uint64_t key) noexcept {
  if (isMarked(key)) return;
  for (auto& m : gMarks) {
    std::uint64_t expected = 0;
    if (m.compare_exchange_strong(expected, key, std::memory_order_relaxed)) {
      gMarked.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (expected == key) return;  // marked by another thread meanwhile
  }
}

void markFast(std::uint64_t key) noexcept {
  for (auto& m : gMarks) {
    std::uint64_t expected = key;
    if (m.compare_exchange_strong(expected, 0, std::memory_order_relaxed)) {
      gMarked.fetch_sub(1, std::memory_order_relaxed);
    }
  }
}

bool mayBlock(std::string_view name) noexcept {
  if (gMarked.load(std::memory_order_relaxed) == 0) return false;
  return isMarked(blockingKey(name));
}

void advanceTick() noexcept { gTick.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t tick() noexcept { return gTick.load(std::memory_order_relaxed); }

bool callsInProgress() noexcept { return gCalls.load(std::memory_order_seq_cst) != 0; }

std::uint32_t watchGeneration() noexcept { return gGeneration.load(std::memory_order_seq_cst); }

void sleepUntilCall(std::uint32_t generation) noexcept {
  gSleepers.fetch_add(1, std::memory_order_seq_cst);
  if (gCalls.load(std::memory_order_seq_cst) == 0) gGeneration.wait(generation, std::memory_order_seq_cst);
  gSleepers.fetch_sub(1, std::memory_order_seq_cst);
}

void wakeWatchers() noexcept {
  gGeneration.fetch_add(1, std::memory_order_seq_cst);
  gGeneration.notify_all();
}

int sleepingWatchers() noexcept { return gSleepers.load(std::memory_order_seq_cst); }

void watchedBy(BlockingSlot* slot) noexcept {
  tSlot = slot;
  tRelieved = false;
}

bool relieved() noexcept { return tRelieved; }

BlockingCall::BlockingCall(std::string_view name) noexcept : key_(blockingKey(name)) {
  if (tSlot != nullptr) {
    tSlot->sequence += 2;
    tSlot->key.store(key_, std::memory_order_release);
    tSlot->state.store(tSlot->sequence | 1, std::memory_order_release);
  }
  gCalls.fetch_add(1, std::memory_order_seq_cst);
  if (gSleepers.load(std::memory_order_seq_cst) != 0) wakeWatchers();
  // Read once the call counts: a watchdog that went to sleep before it has
  // not ticked since, so the call's ticks are its own.
  startTick_ = tick();
}

BlockingCall::~BlockingCall() {
  if (tSlot != nullptr) {
    const std::uint64_t state = tSlot->state.exchange(0, std::memory_order_acq_rel);
    if ((state & BlockingSlot::kRelieved) != 0) {
      // Another thread runs the loop now; this one finishes its request and
      // leaves.
      tRelieved = true;
      tSlot = nullptr;
    }
  }
  const std::uint64_t ticks = tick() - startTick_;
  if (ticks >= 2) {
    markSlow(key_);
  } else if (ticks == 0 && gMarked.load(std::memory_order_relaxed) != 0) {
    markFast(key_);
  }
  gCalls.fetch_sub(1, std::memory_order_release);
}

}  // namespace orvane::sys
