#include "net/offload.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

namespace orvane::net {
namespace {

// A job measures a few paths and writes a report: a small stack will do,
// and thousands of threads parked in statfs then cost little memory. The
// sanitizers need far more room per frame.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackSize = 1u << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t kStackSize = 1u << 20;
#else
constexpr std::size_t kStackSize = 64u << 10;
#endif
#else
constexpr std::size_t kStackSize = 64u << 10;
#endif

constexpr auto kIdleLimit = std::chrono::seconds(1);
constexpr std::size_t kMaxRunning = 16;  // per group, probes included
constexpr int kLastProbe = 64;           // seconds between probes at most

}  // namespace

BlockingPool::BlockingPool() : spawner_([this] { spawner(); }) {}

BlockingPool::~BlockingPool() {
  ending_.store(true);
  push(new Node{Kind::Stop, 0, {}});
  spawner_.join();
  std::unique_lock lock(mu_);
  for (Worker* w : idle_) w->cv.notify_one();
  gone_.wait(lock, [this] { return threads_ == 0; });
}

void BlockingPool::submit(std::function<void()> job, std::uint64_t group) {
  push(new Node{Kind::Job, group, std::move(job)});
}

void BlockingPool::push(Node* node) {
  // The pool's thread sleeps only on an empty inbox.
  if (inbox_.push(node)) inbox_.wake();
}

std::size_t BlockingPool::threads() {
  std::lock_guard lock(mu_);
  return threads_;
}

void BlockingPool::spawner() {
  bool stopping = false;
  while (!stopping || !groups_.empty()) {
    inbox_.waitWhileEmpty();
    Node* fifo = inbox_.takeAll();
    while (fifo != nullptr) {
      const std::unique_ptr<Node> node(fifo);
      fifo = fifo->next;
      switch (node->kind) {
        case Kind::Job: arrive(node->group, std::move(node->job)); break;
        case Kind::Ended: ended(node->group); break;
        case Kind::Stop:
          // Nothing may be left waiting: start it all; the groups then
          // empty as their jobs end.
          stopping = true;
          for (auto& [id, g] : groups_) {
            for (auto& job : g.waiting) startInGroup(id, g, std::move(job));
            g.waiting.clear();
          }
          break;
      }
    }
  }
}

void BlockingPool::arrive(std::uint64_t group, std::function<void()> job) {
  if (group == 0) return start(std::move(job));
  Group& g = groups_[group];
  const auto now = std::chrono::steady_clock::now();
  if (g.running == 0 || ending_.load()) {
    startInGroup(group, g, std::move(job));
  } else if (g.running < kMaxRunning && now - g.lastStart >= g.probeAfter) {
    g.probeAfter = std::min(g.probeAfter * 2, std::chrono::seconds(kLastProbe));
    g.waiting.push_back(std::move(job));
    std::function<void()> oldest = std::move(g.waiting.front());
    g.waiting.pop_front();
    startInGroup(group, g, std::move(oldest));
  } else {
    g.waiting.push_back(std::move(job));
  }
}

void BlockingPool::ended(std::uint64_t group) {
  const auto it = groups_.find(group);
  Group& g = it->second;
  --g.running;
  // The thing answered: whatever waited for it starts now.
  g.probeAfter = std::chrono::seconds(1);
  std::deque<std::function<void()>> waiting = std::move(g.waiting);
  g.waiting.clear();
  for (auto& job : waiting) startInGroup(group, g, std::move(job));
  if (g.running == 0) groups_.erase(it);
}

void BlockingPool::startInGroup(std::uint64_t group, Group& g, std::function<void()> job) {
  ++g.running;
  g.lastStart = std::chrono::steady_clock::now();
  start([this, group, job = std::move(job)] {
    job();
    push(new Node{Kind::Ended, group, {}});
  });
}

void BlockingPool::start(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->job = std::move(job);
      w->cv.notify_one();
      return;
    }
    ++threads_;
  }
  struct Start {
    BlockingPool* pool;
    std::function<void()> job;
  };
  auto* arg = new Start{this, std::move(job)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  // Out of threads for now: try again shortly; the job waits meanwhile.
  while (pthread_create(
             &id, &attr,
             [](void* p) -> void* {
               const std::unique_ptr<Start> s(static_cast<Start*>(p));
               Worker self;
               s->pool->worker(&self, std::move(s->job));
               return nullptr;
             },
             arg) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pthread_attr_destroy(&attr);
}

void BlockingPool::worker(Worker* self, std::function<void()> first) {
  std::function<void()> job = std::move(first);
  std::unique_lock lock(mu_);
  while (job) {
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    if (ending_.load()) break;
    idle_.push_back(self);
    const bool handed = self->cv.wait_for(lock, kIdleLimit, [&] { return self->job || ending_.load(); });
    if (!handed || !self->job) {
      // Nobody handed a job over: leave the idle list, unless the pool's
      // thread is just taking this worker out of it.
      std::erase(idle_, self);
      if (self->job) {
        job = std::move(self->job);
        continue;
      }
      break;
    }
    job = std::move(self->job);
  }
  --threads_;
  gone_.notify_all();
}

}  // namespace orvane::net
