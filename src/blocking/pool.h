#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "blocking/blocking_calls.h"
#include "blocking/call.h"
#include "blocking/inbox.h"
#include "blocking/statfs_call.h"

namespace orvane::blocking {

// One request's wait for a statfs call on `path` that the pool makes.
struct StatfsWait {
  std::string path;
  StatfsFn statfs = statfsFigures;
  // The call's outcome: an error number (0: none) and the figures.
  int error = 0;
  StatfsFigures figures;
  // Called on a pool thread once the outcome is in; the wait may be gone as
  // soon as it is called.
  std::function<void()> ready;
};

// The threads for blocking calls on paths known to be slow (the design:
// blocking_calls.h). Threads belong to calls, not to requests:
//
// - A request that needs a path waits, without a thread, for the next call
//   on it that has not begun. A call answers every request that was waiting
//   when it began, and none that came later: figures are never older than
//   the request.
// - At most kCallsPerPath calls per path run at once, so requests that come
//   together are served together while a call is held, and a file system
//   that recovers receives a handful of calls, not one per request that
//   waited for it.
//
// The event loop never waits for the pool: measure() pushes onto a
// lock-free list and wakes the pool's own thread, which keeps the paths'
// state, hands calls to idle threads and starts new ones (small stacks;
// they leave after a second without work).
class Pool {
 public:
  static constexpr std::size_t kCallsPerPath = 2;

  explicit Pool(BlockingCalls& calls);
  // Makes the calls that requests wait for, then waits for every call to end.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // From any thread: `wait` joins the next call on its path.
  void measure(StatfsWait& wait);

  [[nodiscard]] BlockingCalls& calls() { return calls_; }

  // Threads that make calls or wait for one, for tests.
  [[nodiscard]] std::size_t threads();

 private:
  struct Path {
    std::size_t calls = 0;  // running now
    std::vector<StatfsWait*> waiting;
  };
  enum class Kind : std::uint8_t { Wait, Ended, Stop };
  struct Event {
    Kind kind;
    StatfsWait* wait = nullptr;  // Wait
    Path* path = nullptr;        // Ended
    Event* next = nullptr;
  };
  struct Worker {
    std::condition_variable cv;
    std::function<void()> job;  // handed over under mu_
  };

  void push(Event* event);
  void keeper();
  void call(Path& path, std::vector<StatfsWait*> batch);
  void start(std::function<void()> job);
  void worker(Worker* self, std::function<void()> first);

  BlockingCalls& calls_;
  Inbox<Event> inbox_;
  std::atomic<bool> ending_{false};
  std::unordered_map<std::string, Path> paths_;  // the pool's thread only

  // Shared by the pool's thread and its workers only.
  std::mutex mu_;
  std::condition_variable gone_;
  std::vector<Worker*> idle_;
  std::size_t threads_ = 0;
  std::thread keeper_;
};

}  // namespace orvane::blocking
