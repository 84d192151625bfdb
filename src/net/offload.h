#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace orvane::net {

// The home of work that may block for long: measuring a file system that
// does not answer. Every job gets a thread at once, an idle one or a new one,
// so a job that hangs holds only itself; nothing waits behind it. Threads
// have small stacks and leave after a second without work, so a burst of
// stuck jobs costs threads only while it lasts.
//
// New threads are started by a thread of the pool's own, not by the caller:
// submitting costs the event loop a lock and at most one wake-up. That
// thread is the one the pool keeps while nothing runs.
class BlockingPool {
 public:
  BlockingPool();
  ~BlockingPool();  // waits for every job to end
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::function<void()> job);

  // Threads that run jobs or wait for one, for tests.
  [[nodiscard]] std::size_t threads();

 private:
  void spawner();
  void worker();
  bool startWorker();

  std::mutex mu_;
  std::condition_variable work_;     // a job is queued
  std::condition_variable spawn_;    // more threads are wanted
  std::condition_variable gone_;     // a thread left
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
  std::size_t starting_ = 0;
  bool ending_ = false;
  std::thread spawner_;
};

}  // namespace orvane::net
