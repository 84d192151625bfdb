#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::net {

// The home of work that may block for long: measuring a file system that
// does not answer. Every job gets a thread at once, an idle one or a new one,
// so a job that hangs holds only itself; nothing waits behind it. Threads
// have small stacks and leave after a second without work, so a burst of
// stuck jobs costs threads only while it lasts.
//
// The event loop never waits for the pool's threads: submit() pushes onto a
// lock-free list and wakes the pool's own thread, which hands jobs to idle
// threads or starts new ones. Starting ten thousand threads is that thread's
// work, not the loop's.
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
  struct Node {
    std::function<void()> job;
    Node* next = nullptr;
  };
  struct Worker {
    std::condition_variable cv;
    std::function<void()> job;  // handed over under mu_
  };

  void spawner();
  void worker(Worker* self, std::function<void()> first);
  void start(std::function<void()> job);

  std::atomic<Node*> inbox_{nullptr};  // submitted, not yet handed out
  std::atomic<bool> ending_{false};

  // The pool's own bookkeeping, shared by its thread and its workers only.
  std::mutex mu_;
  std::condition_variable gone_;
  std::vector<Worker*> idle_;
  std::size_t threads_ = 0;
  std::thread spawner_;
};

}  // namespace orvane::net
