#include "net/offload.h"

#include <pthread.h>

#include <chrono>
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
  std::unique_lock lock(mu_);
  ending_ = true;
  work_.notify_all();
  spawn_.notify_all();
  gone_.wait(lock, [this] { return threads_ == 0 && starting_ == 0 && jobs_.empty(); });
  lock.unlock();
  spawner_.join();
}

void BlockingPool::submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    work_.notify_one();
    return;
  }
  spawn_.notify_one();
}

std::size_t BlockingPool::threads() {
  std::lock_guard lock(mu_);
  return threads_;
}

bool BlockingPool::startWorker() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  const int rc = pthread_create(
      &id, &attr,
      [](void* self) -> void* {
        static_cast<BlockingPool*>(self)->worker();
        return nullptr;
      },
      this);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

void BlockingPool::spawner() {
  std::unique_lock lock(mu_);
  while (true) {
    // Threads that will be free for a queued job: the idle ones and those
    // about to start.
    spawn_.wait(lock, [this] { return ending_ || jobs_.size() > idle_ + starting_; });
    if (ending_) return;
    const std::size_t wanted = jobs_.size() - idle_ - starting_;
    starting_ += wanted;
    lock.unlock();
    std::size_t started = 0;
    while (started < wanted && startWorker()) ++started;
    lock.lock();
    if (started < wanted) {
      // Out of threads for now: the queued jobs wait for the running ones
      // to finish. Try again shortly.
      starting_ -= wanted - started;
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lock.lock();
    }
  }
}

void BlockingPool::worker() {
  std::unique_lock lock(mu_);
  --starting_;
  ++threads_;
  while (true) {
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      continue;
    }
    if (ending_) break;
    ++idle_;
    const bool woken = work_.wait_for(lock, kIdleLimit, [this] { return !jobs_.empty() || ending_; });
    --idle_;
    if (!woken) break;
  }
  --threads_;
  gone_.notify_all();
}

}  // namespace orvane::net
