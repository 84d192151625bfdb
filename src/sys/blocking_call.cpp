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

std::uint64_t tick() noexcept { return gTick.load(std::memory_order_relaxed); }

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

void watchedBy(BlockingSlot* slot) noexcept {
  tSlot = slot;
  tRelieved = false;
}

bool relieved() noexcept { return tRelieved; }

BlockingCall::BlockingCall(std::string_view name) noexcept : key_(blockingKey(name)), startTick_(tick()) {
  if (tSlot != nullptr) {
    tSlot->sequence += 2;
    tSlot->key.store(key_, std::memory_order_release);
    tSlot->state.store(tSlot->sequence | 1, std::memory_order_release);
  }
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
}

}  // namespace orvane::sys
