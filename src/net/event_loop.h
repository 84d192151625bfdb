#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "blocking/blocking_calls.h"
#include "blocking/inbox.h"
#include "blocking/watchdog.h"

namespace orvane::net {

class Watch;

// The event loop: one epoll set, a queue of coroutines handed in from other
// threads, timers, and a Watchdog.
//
// One thread runs the loop at a time: it waits in epoll_wait and resumes the
// coroutine that waits on each ready descriptor, one after another. When the
// watchdog finds that thread stuck in a blocking call (the design:
// blocking/blocking_calls.h), a new thread takes the loop over, including
// what was left of the stuck thread's batch of events and of the posted
// coroutines it had taken. So the loop's state is only ever touched by one
// thread, and no lock guards it.
class EventLoop {
 public:
  // Blocking calls on the loop's threads count in `calls`, which outlives
  // the loop.
  explicit EventLoop(blocking::BlockingCalls& calls);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs the loop on the calling thread until stop(), or until the thread
  // is relieved of the loop (then another thread runs it).
  void run();

  // Ends run() on every thread. Call from the loop's own thread, or from any
  // thread: it wakes the loop.
  void stop();
  [[nodiscard]] bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  // Blocks until stop() has been called and no thread is in run(), relieved
  // ones included: then the loop may be destroyed.
  void waitStopped();

  // The calling thread (main's, idle while serving) stands by as the
  // loop's reserve until stop(): when the watchdog finds the loop's thread
  // stuck and no new thread can be created (a pids limit that leaves none
  // beyond those at rest), this one takes the loop over; relieved in its
  // turn, it stands by again once its call has returned.
  void standBy();

  // Work handed to the loop from any thread: the loop calls run(node) on
  // its own thread. The node belongs to the caller until then.
  struct Posted {
    Posted* next = nullptr;
    void (*run)(Posted* self) = nullptr;
  };
  void post(Posted& node);
  // Hands `h` to the loop from any thread: the loop resumes it.
  void post(std::coroutine_handle<> h);

  // co_await hop(): continues the coroutine on the loop's thread, from a
  // thread that no longer runs the loop.
  struct Hop {
    EventLoop& loop;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { loop.post(h); }
    void await_resume() const noexcept {}
  };
  Hop hop() { return {*this}; }

  // co_await onLoop(), after code that may have made a blocking call:
  // continues at once on the thread that runs the loop, and from a thread
  // relieved of it meanwhile moves the coroutine back to the loop, so that
  // a relieved thread never touches the loop's state.
  struct OnLoop {
    EventLoop& loop;
    bool await_ready() const noexcept { return !blocking::relieved(); }
    void await_suspend(std::coroutine_handle<> h) { loop.post(h); }
    void await_resume() const noexcept {}
  };
  OnLoop onLoop() { return {*this}; }

  // How many threads have run the loop so far (the first one included).
  [[nodiscard]] int threadsStarted() const { return started_.load(std::memory_order_relaxed); }
  // Watch slots made so far, for tests.
  [[nodiscard]] std::size_t watchSlots() { return watchdog_.slots(); }

  [[nodiscard]] int epollFd() const { return epfd_; }

  // True when the loop has something else to do: a descriptor ready,
  // posted work, or a timer due. On the loop's thread; costs a system call.
  [[nodiscard]] bool othersWaiting();
  // True when posted work waits (no system call); on the loop's thread.
  [[nodiscard]] bool postedWaiting() const { return taken_ != nullptr || !posted_.empty(); }

  // How long the loop runs posted work before it looks at its descriptors
  // again.
  static constexpr auto kPostedSlice = std::chrono::milliseconds(1);

  // Resumes `h` on the loop after `ms` milliseconds; from the loop's thread.
  void addTimer(int ms, std::coroutine_handle<> h);

 private:
  friend class Watch;
  // Drops the events of `w` that are still to be dispatched in this batch:
  // `w` is going away.
  void forget(const Watch* w);

  static constexpr int kBatch = 128;

  // The loop itself, on a thread already counted in running_.
  void serve();
  // The watchdog's: the thread that ran the loop is stuck; start another.
  // False when none could be started (the watchdog asks again).
  bool relieve(bool again);
  // Takes the loop over if it has nobody running it; for a thread that was
  // relieved or has just been started.
  bool takeVacantLoop() { return vacant_.exchange(false, std::memory_order_acq_rel); }
  void dispatch(const epoll_event& ev);
  // Moves what was posted onto the end of the taken list.
  void takePosted();
  // Runs taken work for a slice (kPostedSlice, at least one item).
  void runTaken();
  // A thread counted in running_ leaves the loop for good.
  void leaveRunning();
  // Resumes the coroutines whose time has come; returns how long epoll_wait
  // may sleep (-1: no timer).
  int runTimers();

  int epfd_ = -1;
  int wakeFd_ = -1;  // eventfd: posted work is waiting, or stop() was called

  // The batch of events being dispatched; only the thread that runs the
  // loop touches it, and a new thread continues where a relieved one
  // stopped.
  epoll_event events_[kBatch];
  int count_ = 0;
  int next_ = 0;

  // Timers, earliest first; the loop's thread only.
  struct Timer {
    std::chrono::steady_clock::time_point due;
    std::coroutine_handle<> h;
    bool operator>(const Timer& o) const { return due > o.due; }
  };
  std::vector<Timer> timers_;  // a min-heap

  // Work handed in from other threads (or from the loop's own, to run
  // after what is ready now).
  blocking::Inbox<Posted> posted_;
  // Taken from posted_ and not run yet, oldest first: run for a few
  // milliseconds at a time, between looks at the descriptors; a new thread
  // continues them.
  Posted* taken_ = nullptr;
  Posted* takenLast_ = nullptr;

  std::atomic<bool> stopped_{false};
  // The reserve of standBy(): absent, waiting, or wanted for the loop.
  static constexpr int kNoReserve = 0;
  static constexpr int kReserveWaits = 1;
  static constexpr int kReserveWanted = 2;
  std::atomic<int> reserve_{kNoReserve};
  // The thread that ran the loop was relieved and no other has taken it
  // over yet.
  std::atomic<bool> vacant_{false};
  std::atomic<int> started_{0};
  std::mutex threadsMu_;
  std::condition_variable threadsCv_;
  // Threads in run(), relieved ones included; a new one is counted before
  // it starts.
  int running_ = 0;
  blocking::BlockingCalls& calls_;
  // Last: it calls relieve(), so it goes first.
  blocking::Watchdog watchdog_;
};

// One descriptor in the loop's epoll set, edge-triggered, and the coroutine
// that waits for it to become readable or writable. An edge that comes while
// nobody waits is remembered, and completes the next wait at once; a wait
// when an edge is remembered costs no system call. As with any
// edge-triggered descriptor, a caller waits only once it knows the
// descriptor is drained (a read or write reported EAGAIN, or the kernel said
// nothing is left to read), or right after adding it.
class Watch {
 public:
  // Does not add the descriptor; add() does. Never closes it: its owner
  // closes it, which takes it out of the epoll set, and destroys the Watch
  // right after, on the loop's thread.
  Watch(EventLoop& loop, int fd) : loop_(loop), fd_(fd) {}
  ~Watch() { loop_.forget(this); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Adds the descriptor to the epoll set, edge-triggered for input and
  // output (a listening socket asks for input only).
  std::error_code add(bool output = true);

  // Level-triggered (on) or edge-triggered (off) input readiness. A
  // listening socket level-triggered can be accepted from once per event:
  // the next event says whether more wait. Whoever switches it on must keep
  // a wait queued whenever it is not accepting.
  std::error_code setLevelTriggered(bool on);

  // True once the peer has closed its side or the connection was reset
  // (also while bytes it sent before are still unread).
  [[nodiscard]] bool hungUp() const { return hungUp_; }
  // Completes a readable() wait now, if one is waiting; on the loop's
  // thread.
  void wakeReader() {
    if (in_) std::exchange(in_, nullptr).resume();
  }

  struct Wait {
    Watch& w;
    bool output;
    bool await_ready() noexcept;
    void await_suspend(std::coroutine_handle<> h) noexcept;
    void await_resume() const noexcept {}
  };
  // co_await readable() / writable(): returns once the descriptor may be
  // ready (the next read or write tells; a hang-up or error counts as both).
  Wait readable() { return {*this, false}; }
  Wait writable() { return {*this, true}; }

 private:
  friend class EventLoop;
  void onEvents(std::uint32_t events);

  EventLoop& loop_;
  int fd_;
  bool output_ = true;
  bool inReady_ = false;
  bool outReady_ = false;
  bool hungUp_ = false;
  std::coroutine_handle<> in_;
  std::coroutine_handle<> out_;
};

// co_await sleepFor(loop, ms), on the loop's thread: resumes on the loop
// after `ms` milliseconds. Takes no descriptor, so it works when the process
// has none left.
struct Sleep {
  EventLoop& loop;
  int ms;
  bool await_ready() const noexcept { return ms <= 0; }
  void await_suspend(std::coroutine_handle<> h) { loop.addTimer(ms, h); }
  void await_resume() const noexcept {}
};
inline Sleep sleepFor(EventLoop& loop, int ms) { return {loop, ms}; }

}  // namespace orvane::net
