#include "net/event_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>

#include "blocking/thread.h"

namespace orvane::net {
namespace {

constexpr std::uint32_t kInput = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t kOutput = EPOLLOUT | EPOLLHUP | EPOLLERR;

}  // namespace

EventLoop::EventLoop(blocking::BlockingCalls& calls)
    : calls_(calls), watchdog_(calls, [this](bool again) { return relieve(again); }) {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epfd_ < 0 || wakeFd_ < 0) std::abort();
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered: read to reset
  ev.data.ptr = nullptr;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) std::abort();
}

EventLoop::~EventLoop() {
  stop();
  waitStopped();
  ::close(wakeFd_);
  ::close(epfd_);
}

void EventLoop::run() {
  {
    std::lock_guard lock(threadsMu_);
    ++running_;
  }
  serve();
}

bool EventLoop::relieve(bool again) {
  if (!again) vacant_.store(true, std::memory_order_release);
  {
    // Under the lock that waitStopped() reads under: once it has returned,
    // no thread takes the loop over.
    std::lock_guard lock(threadsMu_);
    if (stopped() || !vacant_.load(std::memory_order_acquire)) return true;
    ++running_;
  }
  // Out of threads (a pids limit, say): the watchdog tries again next
  // tick, and meanwhile the stuck thread takes the loop back if its call
  // returns first. A small stack: the loop needs little.
  const bool started = blocking::startThread(
      "orvane-loop", 256u << 10,
      [](void* self) {
        auto* loop = static_cast<EventLoop*>(self);
        if (loop->takeVacantLoop()) {
          loop->serve();
        } else {
          loop->leaveRunning();
        }
      },
      this);
  if (started) return true;
  // None could be: the reserve takes the loop over, where one stands by.
  int waiting = kReserveWaits;
  if (reserve_.compare_exchange_strong(waiting, kReserveWanted, std::memory_order_acq_rel)) {
    reserve_.notify_all();
    return true;
  }
  leaveRunning();
  return false;
}

void EventLoop::standBy() {
  while (true) {
    reserve_.store(kReserveWaits, std::memory_order_seq_cst);
    if (stopped()) break;
    reserve_.wait(kReserveWaits, std::memory_order_acquire);
    if (reserve_.exchange(kNoReserve, std::memory_order_acq_rel) == kReserveWanted) {
      // Counted in running_ by relieve(), as a thread it starts is.
      if (takeVacantLoop()) {
        serve();
      } else {
        leaveRunning();
      }
    }
  }
  // Wanted after all by a relieve() that came between: it counted on this
  // thread, which has nothing to take over now that the loop has stopped.
  if (reserve_.exchange(kNoReserve, std::memory_order_acq_rel) == kReserveWanted) leaveRunning();
}

void EventLoop::leaveRunning() {
  // Notified under the lock: once the count reaches zero the loop may be
  // destroyed, and this thread must not touch it after letting go.
  std::lock_guard lock(threadsMu_);
  --running_;
  threadsCv_.notify_all();
}

void EventLoop::serve() {
  started_.fetch_add(1, std::memory_order_relaxed);
  watchdog_.enter();
  while (!stopped()) {
    // The batch of events first, then one slice of posted work: what is
    // ready on the sockets (a new connection, a short request) waits for
    // one slice at most, however much posted work there is. A thread that
    // takes over from a relieved one continues the batch and the posted
    // work where the other stopped.
    while (!blocking::relieved() && next_ < count_) {
      const epoll_event ev = events_[next_++];
      dispatch(ev);
    }
    if (!blocking::relieved() && taken_ != nullptr) runTaken();
    if (!blocking::relieved() && !stopped()) {
      int timeout = runTimers();
      if (taken_ != nullptr) timeout = 0;
      if (!blocking::relieved() && !stopped()) {
        const int n = epoll_wait(epfd_, events_, kBatch, timeout);
        count_ = n > 0 ? n : 0;
        next_ = 0;
        continue;
      }
    }
    if (!blocking::relieved()) break;
    // Relieved: the loop is another thread's now, unless none could be
    // started, in which case this one takes it back.
    watchdog_.leave();
    if (!takeVacantLoop()) {
      // Read before letting go of the loop, which may be gone after.
      blocking::BlockingCalls& calls = calls_;
      leaveRunning();
      // A thread that would leave now serves work that waits for one.
      calls.spare();
      return;
    }
    calls_.returned();
    watchdog_.enter();
  }
  watchdog_.leave();
  leaveRunning();
}

void EventLoop::stop() {
  stopped_.store(true, std::memory_order_seq_cst);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  // A reserve that waits looks at stopped() again; one that is wanted
  // takes the loop and finds it stopped.
  int waiting = kReserveWaits;
  if (reserve_.compare_exchange_strong(waiting, kNoReserve, std::memory_order_acq_rel)) reserve_.notify_all();
}

void EventLoop::waitStopped() {
  std::unique_lock lock(threadsMu_);
  threadsCv_.wait(lock, [this] { return stopped() && running_ == 0; });
}

void EventLoop::post(Posted& node) {
  // Only the first post into an empty list wakes the loop; it takes the
  // whole list at once.
  if (posted_.push(&node)) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
}

void EventLoop::post(std::coroutine_handle<> h) {
  struct Resume : Posted {
    std::coroutine_handle<> h;
  };
  auto* node = new Resume;
  node->h = h;
  node->run = [](Posted* self) {
    const std::unique_ptr<Resume> r(static_cast<Resume*>(self));
    r->h.resume();
  };
  post(*node);
}

bool EventLoop::othersWaiting() {
  if (taken_ != nullptr || next_ < count_ || !posted_.empty()) return true;
  if (!timers_.empty() && timers_.front().due <= std::chrono::steady_clock::now()) return true;
  // An epoll set is readable while any of its descriptors is ready.
  pollfd p{epfd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void EventLoop::addTimer(int ms, std::coroutine_handle<> h) {
  timers_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), h});
  std::push_heap(timers_.begin(), timers_.end(), std::greater<>());
}

int EventLoop::runTimers() {
  while (!timers_.empty()) {
    const auto now = std::chrono::steady_clock::now();
    const Timer& first = timers_.front();
    if (first.due > now) {
      // Rounded up, so that the wait never ends before the time.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(first.due - now).count();
      return static_cast<int>(std::min<long long>(left, 60'000));
    }
    const std::coroutine_handle<> h = first.h;
    std::pop_heap(timers_.begin(), timers_.end(), std::greater<>());
    timers_.pop_back();
    h.resume();
    if (blocking::relieved()) return 0;
  }
  return -1;
}

void EventLoop::forget(const Watch* w) {
  for (int i = next_; i < count_; ++i) {
    if (events_[i].data.ptr == w) events_[i].data.ptr = this;
  }
}

void EventLoop::dispatch(const epoll_event& ev) {
  if (ev.data.ptr == this) return;  // a Watch that is gone
  if (ev.data.ptr == nullptr) {
    takePosted();
  } else {
    static_cast<Watch*>(ev.data.ptr)->onEvents(ev.events);
  }
}

void EventLoop::takePosted() {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
  if (Posted* fresh = posted_.takeAll()) {
    if (taken_ == nullptr) {
      taken_ = fresh;
    } else {
      takenLast_->next = fresh;
    }
    takenLast_ = fresh;
    while (takenLast_->next != nullptr) takenLast_ = takenLast_->next;
  }
}

void EventLoop::runTaken() {
  // The list stays the loop's while its work runs: a thread relieved in
  // one of them leaves the rest to the thread that takes over.
  const auto start = std::chrono::steady_clock::now();
  while (!blocking::relieved() && taken_ != nullptr) {
    Posted* p = taken_;
    taken_ = p->next;
    p->run(p);
    if (!blocking::relieved() && std::chrono::steady_clock::now() - start > kPostedSlice) break;
  }
}

std::error_code Watch::add(bool output) {
  output_ = output;
  epoll_event ev{};
  ev.events = kInput | (output ? kOutput : 0u) | EPOLLET;
  ev.data.ptr = this;
  if (epoll_ctl(loop_.epollFd(), EPOLL_CTL_ADD, fd_, &ev) != 0) return {errno, std::system_category()};
  return {};
}

std::error_code Watch::setLevelTriggered(bool on) {
  epoll_event ev{};
  ev.events = kInput | (output_ ? kOutput : 0u) | (on ? 0u : static_cast<std::uint32_t>(EPOLLET));
  ev.data.ptr = this;
  if (epoll_ctl(loop_.epollFd(), EPOLL_CTL_MOD, fd_, &ev) != 0) return {errno, std::system_category()};
  return {};
}

bool Watch::Wait::await_ready() noexcept {
  bool& ready = output ? w.outReady_ : w.inReady_;
  if (!ready) return false;
  ready = false;
  return true;
}

void Watch::Wait::await_suspend(std::coroutine_handle<> h) noexcept { (output ? w.out_ : w.in_) = h; }

void Watch::onEvents(std::uint32_t events) {
  if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) hungUp_ = true;
  // At most one coroutine waits on a descriptor, so at most one of the two
  // is resumed; once it runs, it may free this Watch.
  std::coroutine_handle<> resume;
  if ((events & kInput) != 0) {
    if (in_) {
      resume = std::exchange(in_, nullptr);
    } else {
      inReady_ = true;
    }
  }
  if ((events & kOutput) != 0 && output_) {
    if (out_ && !resume) {
      resume = std::exchange(out_, nullptr);
    } else {
      outReady_ = true;
    }
  }
  if (resume) resume.resume();
}

}  // namespace orvane::net
