#pragma once

// One blocking call, and a thread's binding to the BlockingCalls object
// its calls count in (the design: blocking_calls.h).

#include <atomic>
#include <cstdint>
#include <string_view>

namespace orvane::blocking {

class BlockingCalls;

// Where a thread that runs the event loop shows the watchdog its blocking
// call. `state` is 0 outside a call; inside one it holds the call's
// sequence number (odd), and the watchdog may add kRelieved to it, which
// hands the loop to another thread, and then kCopied once it has copied
// `path`: the call's path, written before `state` by the owning thread,
// which keeps it until it sees kCopied (a claimed thread never writes its
// slot again).
struct BlockingSlot {
  static constexpr std::uint64_t kRelieved = std::uint64_t{1} << 63;
  static constexpr std::uint64_t kCopied = std::uint64_t{1} << 62;
  std::atomic<std::uint64_t> state{0};
  std::string_view path;
  std::uint64_t sequence = 0;  // the owning thread's only
};

// A thread's binding (bindThread).
struct Binding {
  BlockingCalls* calls = nullptr;
  BlockingSlot* slot = nullptr;
  bool relieved = false;
};
inline thread_local Binding tBinding;

// Binds the calling thread: its calls count in `calls` (nullptr: they
// count nowhere and nobody watches them) and are shown in `slot` (nullptr:
// none, as on a pool thread). Clears relieved().
void bindThread(BlockingCalls* calls, BlockingSlot* slot) noexcept;

// True once a call of this thread was found stuck and another thread runs
// the loop now. Cleared by the next bindThread().
[[nodiscard]] inline bool relieved() noexcept { return tBinding.relieved; }

// Binds the thread for the life of the object, then unbinds it.
struct ThreadBinding {
  explicit ThreadBinding(BlockingCalls& calls, BlockingSlot* slot = nullptr) noexcept { bindThread(&calls, slot); }
  ~ThreadBinding() { bindThread(nullptr, nullptr); }
  ThreadBinding(const ThreadBinding&) = delete;
  ThreadBinding& operator=(const ThreadBinding&) = delete;
};

// Marks the enclosing scope as one blocking call on `path`, counted in the
// thread's BlockingCalls.
class BlockingCall {
 public:
  explicit BlockingCall(std::string_view path) noexcept;
  ~BlockingCall();
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;

 private:
  BlockingCalls* calls_;
  std::string_view path_;
  std::uint64_t startTick_ = 0;
};

}  // namespace orvane::blocking
