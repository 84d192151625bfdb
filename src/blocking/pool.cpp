#include "blocking/pool.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>

#include "blocking/thread.h"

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

Pool::Pool(BlockingCalls& calls) : calls_(calls) {}

Pool::~Pool() {
  ending_.store(true);
  push(new Event{Kind::Stop});
  // A keeper that no thread was found for runs here.
  keepIfWanted();
  keeping_.wait(true);
  std::unique_lock lock(mu_);
  for (Worker* w : idle_) w->cv.notify_one();
  gone_.wait(lock, [this] { return threads_ == 0; });
}

void Pool::measure(StatfsWait& wait) {
  if (!push(new Event{Kind::Wait, &wait}) && !calls_.spareComing()) {
    // No thread for the pool, none could be created, and no relieved
    // thread will come back to lend itself: the work is done here, on the
    // caller's thread, rather than not at all.
    keepIfWanted();
  }
}

bool Pool::push(Event* event) {
  const bool wasEmpty = inbox_.push(event);
  // Against keep() leaving: one of the two sees the other (keep()).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!keeping_.load(std::memory_order_seq_cst) && !keeping_.exchange(true, std::memory_order_seq_cst)) {
    wanted_.store(true, std::memory_order_release);
    return startKeeper();
  }
  // Wanted and not taken yet, as when no thread could be created: one more
  // thread tries. It does not want the keeper again, so that of all the
  // threads started for one want, one runs keep().
  if (wanted_.load(std::memory_order_acquire)) return startKeeper();
  // The pool's thread sleeps only on an empty inbox.
  if (wasEmpty) inbox_.wake();
  return true;
}

bool Pool::startKeeper() {
  {
    std::lock_guard lock(mu_);
    ++threads_;
  }
  const bool started = startThread(
      "orvane-pool", kStackSize,
      [](void* p) {
        auto* pool = static_cast<Pool*>(p);
        pool->keepIfWanted();
        std::lock_guard lock(pool->mu_);
        --pool->threads_;
        pool->gone_.notify_all();
      },
      this);
  if (started) return true;
  {
    std::lock_guard lock(mu_);
    --threads_;
  }
  // Out of threads (a pids limit): the next thread to be spared runs it,
  // a later push starts one, or measure() does the work itself.
  calls_.wantThread([this] { keepIfWanted(); });
  return false;
}

void Pool::keepIfWanted() {
  if (!wanted_.exchange(false, std::memory_order_acq_rel)) return;
  // A thread already bound (a loop's, watched) keeps its binding.
  if (tBinding.calls != nullptr) return keep();
  const ThreadBinding binding(calls_);
  keep();
}

bool Pool::busy() const {
  for (const auto& [name, p] : paths_) {
    if (!p.inFlight.empty() || !p.waiting.empty()) return true;
  }
  return false;
}

std::size_t Pool::threads() {
  std::lock_guard lock(mu_);
  return threads_;
}

void Pool::keep() {
  bool& stopping = stopping_;
  while (true) {
    // Everything that arrived together is taken in before any call starts,
    // so that reports that came at the same time share one.
    for (Event* event = inbox_.takeAll(); event != nullptr;) {
      const std::unique_ptr<Event> e(event);
      event = event->next;
      switch (e->kind) {
        case Kind::Wait: arrive(e->wait); break;
        case Kind::Ended: ended(e->call); break;
        case Kind::Stop: stopping = true; break;
      }
    }
    for (auto it = paths_.begin(); it != paths_.end();) {
      Path& p = it->second;
      startCall(p, stopping);
      // A path is kept while its last figures may still answer a report
      // that arrived before its call began; once stopping, not at all.
      const bool idle = p.inFlight.empty() && p.waiting.empty();
      const bool stale = !p.answered || std::chrono::steady_clock::now() - p.lastEnded > kAnswering;
      it = idle && (stopping || stale) ? paths_.erase(it) : std::next(it);
    }
    if (busy()) {
      inbox_.waitWhileEmpty();
      continue;
    }
    // Nothing in flight and nobody waiting: leave, unless an event came
    // meanwhile whose push saw this thread still keeping.
    keeping_.store(false, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (inbox_.empty() || keeping_.exchange(true, std::memory_order_seq_cst)) {
      keeping_.notify_all();
      return;
    }
  }
}

void Pool::arrive(StatfsWait* wait) {
  auto it = paths_.find(wait->path);
  if (it == paths_.end()) it = paths_.emplace(std::string(wait->path), Path{}).first;
  Path& p = it->second;
  p.name = &it->first;
  if (p.answered && p.lastBegun > wait->arrival) return deliver(wait, p.lastError, p.lastFigures);
  for (Call* c : p.inFlight) {
    if (c->begun > wait->arrival) {
      c->batch.push_back(wait);
      return;
    }
  }
  p.waiting.push_back(wait);
}

void Pool::ended(Call* call) {
  const std::unique_ptr<Call> done(call);
  Path& p = *call->path;
  std::erase(p.inFlight, call);
  if (!p.answered || call->begun > p.lastBegun) {
    p.answered = true;
    p.lastBegun = call->begun;
    p.lastError = call->error;
    p.lastFigures = call->figures;
  }
  p.lastEnded = std::chrono::steady_clock::now();
  for (StatfsWait* w : call->batch) deliver(w, call->error, call->figures);
}

void Pool::startCall(Path& p, bool stopping) {
  if (p.waiting.empty()) return;
  // One call at a time on a path that has not answered lately (a dead
  // mount holds one thread), a few on one that answers, slowly; once the
  // pool is ending nothing may be left waiting.
  const bool answering = p.answered && std::chrono::steady_clock::now() - p.lastEnded <= kAnswering;
  const std::size_t limit = answering ? kCallsPerPath : 1;
  if (p.inFlight.size() >= limit && !stopping) return;
  std::vector<StatfsWait*> batch;
  for (StatfsWait* w : std::exchange(p.waiting, {})) {
    if (w->gone.load(std::memory_order_acquire)) {
      deliver(w, 0, {});
    } else {
      batch.push_back(w);
    }
  }
  if (batch.empty()) return;
  StatfsFn statfs = batch.front()->statfs;
  auto* call = new Call{&p, *p.name, statfs, calls_.beginCall(), std::move(batch), 0, {}};
  p.inFlight.push_back(call);
  start(call);
}

void Pool::deliver(StatfsWait* wait, int error, const StatfsFigures& figures) {
  wait->error = error;
  wait->figures = figures;
  wait->done(wait);
}

void Pool::run(Call* call) {
  call->error = call->statfs(call->name.c_str(), call->figures);
  push(new Event{Kind::Ended, nullptr, call});
}

void Pool::start(Call* call) {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->job = call;
      w->cv.notify_one();
      return;
    }
    ++threads_;
  }
  struct Start {
    Pool* pool;
    Call* call;
  };
  auto* arg = new Start{this, call};
  const bool started = startThread(
      "orvane-statfs", kStackSize,
      [](void* p) {
        const std::unique_ptr<Start> s(static_cast<Start*>(p));
        Worker self;
        s->pool->worker(&self, s->call);
      },
      arg);
  if (started) return;
  // Out of threads (a pids limit, say): the pool's own thread makes the
  // call, and takes in nothing new until it returns.
  delete arg;
  {
    std::lock_guard lock(mu_);
    --threads_;
  }
  run(call);
}

void Pool::worker(Worker* self, Call* first) {
  const ThreadBinding binding(calls_);
  Call* job = first;
  std::unique_lock lock(mu_);
  while (job != nullptr) {
    lock.unlock();
    run(job);
    job = nullptr;
    lock.lock();
    if (ending_.load()) break;
    idle_.push_back(self);
    const bool handed = self->cv.wait_for(lock, kIdleLimit, [&] { return self->job != nullptr || ending_.load(); });
    if (!handed || self->job == nullptr) {
      // Nobody handed a job over: leave the idle list, unless the pool's
      // thread is just taking this worker out of it.
      std::erase(idle_, self);
      job = std::exchange(self->job, nullptr);
      continue;
    }
    job = std::exchange(self->job, nullptr);
  }
  --threads_;
  gone_.notify_all();
}

}  // namespace orvane::blocking
