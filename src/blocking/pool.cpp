#include "blocking/pool.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

namespace orvane::blocking {
namespace {

// A call needs little stack, and a small one keeps threads cheap. The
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

Pool::Pool(BlockingCalls& calls) : calls_(calls), keeper_([this] { keeper(); }) {}

Pool::~Pool() {
  ending_.store(true);
  push(new Event{Kind::Stop});
  keeper_.join();
  std::unique_lock lock(mu_);
  for (Worker* w : idle_) w->cv.notify_one();
  gone_.wait(lock, [this] { return threads_ == 0; });
}

void Pool::measure(StatfsWait& wait) { push(new Event{Kind::Wait, &wait}); }

void Pool::push(Event* event) {
  // The pool's thread sleeps only on an empty inbox.
  if (inbox_.push(event)) inbox_.wake();
}

std::size_t Pool::threads() {
  std::lock_guard lock(mu_);
  return threads_;
}

void Pool::keeper() {
  bool stopping = false;
  while (!stopping || !paths_.empty()) {
    inbox_.waitWhileEmpty();
    // Everything that arrived together is taken in before any call starts,
    // so that requests that came at the same time share one.
    for (Event* event = inbox_.takeAll(); event != nullptr;) {
      const std::unique_ptr<Event> e(event);
      event = event->next;
      switch (e->kind) {
        case Kind::Wait: paths_[e->wait->path].waiting.push_back(e->wait); break;
        case Kind::Ended: --e->path->calls; break;
        case Kind::Stop: stopping = true; break;
      }
    }
    for (auto it = paths_.begin(); it != paths_.end();) {
      Path& p = it->second;
      // Once the pool is ending nothing may be left waiting.
      if (!p.waiting.empty() && (p.calls < kCallsPerPath || stopping)) call(p, std::exchange(p.waiting, {}));
      it = p.calls == 0 && p.waiting.empty() ? paths_.erase(it) : std::next(it);
    }
  }
}

void Pool::call(Path& path, std::vector<StatfsWait*> batch) {
  ++path.calls;
  start([this, &path, batch = std::move(batch)] {
    const StatfsWait& first = *batch.front();
    StatfsFigures figures;
    const int error = first.statfs(first.path.c_str(), figures);
    for (StatfsWait* w : batch) {
      w->error = error;
      w->figures = figures;
      w->ready();
    }
    push(new Event{Kind::Ended, nullptr, &path});
  });
}

void Pool::start(std::function<void()> job) {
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
    Pool* pool;
    std::function<void()> job;
  };
  auto* arg = new Start{this, std::move(job)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  // Out of threads for now (a pids limit, say): try again shortly; the call
  // waits meanwhile.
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

void Pool::worker(Worker* self, std::function<void()> first) {
  const ThreadBinding binding(calls_);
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

}  // namespace orvane::blocking
