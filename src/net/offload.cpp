#include "net/offload.h"

#include <pthread.h>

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

}  // namespace

BlockingPool::BlockingPool() : spawner_([this] { spawner(); }) {}

BlockingPool::~BlockingPool() {
  ending_.store(true);
  submit({});  // an empty job: the pool's thread stops there
  spawner_.join();
  std::unique_lock lock(mu_);
  for (Worker* w : idle_) w->cv.notify_one();
  gone_.wait(lock, [this] { return threads_ == 0; });
}

void BlockingPool::submit(std::function<void()> job) {
  auto* node = new Node{std::move(job)};
  Node* head = inbox_.load(std::memory_order_relaxed);
  do {
    node->next = head;
  } while (!inbox_.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_relaxed));
  // The pool's thread sleeps only on an empty inbox.
  if (head == nullptr) inbox_.notify_one();
}

std::size_t BlockingPool::threads() {
  std::lock_guard lock(mu_);
  return threads_;
}

void BlockingPool::spawner() {
  while (true) {
    inbox_.wait(nullptr, std::memory_order_acquire);
    Node* list = inbox_.exchange(nullptr, std::memory_order_acquire);
    // Oldest first.
    Node* fifo = nullptr;
    while (list != nullptr) {
      Node* next = list->next;
      list->next = fifo;
      fifo = list;
      list = next;
    }
    bool stop = false;
    while (fifo != nullptr) {
      const std::unique_ptr<Node> node(fifo);
      fifo = fifo->next;
      if (node->job) {
        start(std::move(node->job));
      } else {
        stop = true;
      }
    }
    if (stop) return;
  }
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
