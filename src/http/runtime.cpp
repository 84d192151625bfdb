#include "http/runtime.h"

#include <asio/executor_work_guard.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "sys/blocking.h"

namespace orvane::http {
namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 5ms;
constexpr auto kIdleCheck = 50ms;

struct Pool {
  std::atomic<int> runners{0};   // threads inside the loop, blocked ones included
  std::atomic<int> surplus{0};   // extra threads asked to leave
  std::atomic<bool> stopped{false};
};

bool takeSurplus(Pool& pool) {
  int s = pool.surplus.load(std::memory_order_relaxed);
  while (s > 0) {
    if (pool.surplus.compare_exchange_weak(s, s - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

void extraRunner(asio::io_context& io, Pool& pool) {
  while (!io.stopped()) {
    io.run_one_for(kIdleCheck);
    if (takeSurplus(pool)) break;
  }
  pool.runners.fetch_sub(1, std::memory_order_relaxed);
}

void monitor(asio::io_context& io, Pool& pool) {
  bool stalledLastTick = false;
  std::uint64_t leftLastTick = 0;
  while (!pool.stopped.load(std::memory_order_relaxed)) {
    std::this_thread::sleep_for(kTick);
    const sys::BlockingState s = sys::blockingState();
    const int freeRunners = pool.runners.load(std::memory_order_relaxed) - s.inProgress;
    // Every thread of the loop sits in a blocking call, and none has come
    // back for a whole tick: hand the loop to one more thread.
    const bool stalled = s.inProgress > 0 && freeRunners <= 0;
    if (stalled && stalledLastTick && s.left == leftLastTick) {
      pool.runners.fetch_add(1, std::memory_order_relaxed);
      std::thread(extraRunner, std::ref(io), std::ref(pool)).detach();
    }
    stalledLastTick = stalled;
    leftLastTick = s.left;
    pool.surplus.store(freeRunners > 1 ? freeRunners - 1 : 0, std::memory_order_relaxed);
  }
}

}  // namespace

void runLoop(asio::io_context& io) {
  // The pool outlives every detached thread: the process ends without
  // leaving this function.
  static Pool pool;
  auto guard = asio::make_work_guard(io);
  pool.runners.fetch_add(1, std::memory_order_relaxed);
  std::thread(monitor, std::ref(io), std::ref(pool)).detach();
  io.run();
  pool.stopped.store(true, std::memory_order_relaxed);
}

}  // namespace orvane::http
