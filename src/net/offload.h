#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/inbox.h"

namespace orvane::net {

// The home of work that may block for long: measuring a file system that
// does not answer. A job never waits behind another job that blocks on
// something else: it gets a thread at once, an idle one or a new one.
// Threads have small stacks and leave after a second without work.
//
// Jobs that may block on the same thing (one file system) say so with the
// same nonzero group. While jobs of a group run, a new one of that group
// waits, without a thread, until one of them ends: then the thing answers
// again, and everything that waited starts at once. So ten thousand requests
// for a dead mount hold one thread, not ten thousand, and a mount that never
// answers again does not use up the threads the process may have. In case
// one call was lost while the thing answers others, the oldest waiting job
// starts as a fresh probe when a job of the group arrives and the group's
// newest job has run a while (1 s, doubling to 64 s), up to 16 running jobs
// per group.
//
// The event loop never waits for the pool's threads: submit() pushes onto a
// lock-free list and wakes the pool's own thread, which keeps the groups,
// hands jobs to idle threads and starts new ones. Starting threads is that
// thread's work, not the loop's.
class BlockingPool {
 public:
  BlockingPool();
  ~BlockingPool();  // starts whatever waits, then waits for every job to end
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::function<void()> job, std::uint64_t group = 0);

  // Threads that run jobs or wait for one, for tests.
  [[nodiscard]] std::size_t threads();

 private:
  enum class Kind : std::uint8_t { Job, Ended, Stop };
  struct Node {
    Kind kind;
    std::uint64_t group;
    std::function<void()> job;
    Node* next = nullptr;
  };
  struct Worker {
    std::condition_variable cv;
    std::function<void()> job;  // handed over under mu_
  };
  // A group's state, kept by the pool's thread alone.
  struct Group {
    std::size_t running = 0;
    std::deque<std::function<void()>> waiting;  // oldest first
    std::chrono::steady_clock::time_point lastStart;
    std::chrono::seconds probeAfter{1};
  };

  void push(Node* node);
  void spawner();
  void arrive(std::uint64_t group, std::function<void()> job);
  void ended(std::uint64_t group);
  void startInGroup(std::uint64_t group, Group& g, std::function<void()> job);
  void worker(Worker* self, std::function<void()> first);
  void start(std::function<void()> job);

  Inbox<Node> inbox_;  // submitted, not yet handed out
  std::atomic<bool> ending_{false};
  std::unordered_map<std::uint64_t, Group> groups_;  // the pool's thread only

  // The pool's own bookkeeping, shared by its thread and its workers only.
  std::mutex mu_;
  std::condition_variable gone_;
  std::vector<Worker*> idle_;
  std::size_t threads_ = 0;
  std::thread spawner_;
};

}  // namespace orvane::net
