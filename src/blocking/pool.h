#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "blocking/blocking_calls.h"
#include "blocking/call.h"
#include "blocking/inbox.h"
#include "blocking/statfs_call.h"

namespace orvane::blocking {

// One report's wait for a statfs call on `path`, filled in by the waiting
// side; the pool's own fields are at the end.
struct StatfsWait {
  std::string_view path;  // the waiting side's, kept until done()
  StatfsFn statfs = statfsFigures;
  std::uint64_t arrival = 0;  // BlockingCalls::now() when the report arrived
  // Set (from any thread) once nobody wants the outcome: the pool makes no
  // call for it, though done() is still called.
  std::atomic<bool> gone{false};
  // Called once on the pool's thread when the outcome is in (an error
  // number, 0 for none, and the figures); the wait may be gone after it.
  void (*done)(StatfsWait* self) = nullptr;
  int error = 0;
  StatfsFigures figures;
  StatfsWait* next = nullptr;  // the pool's
};

// The threads for calls on paths known to be slow, and how reports share
// them (the design: blocking_calls.h).
//
// measure() never waits: it pushes onto a lock-free list and wakes the
// pool's own thread (started when needed; it leaves once no call is in
// flight and no report waits), which keeps each path's calls and waits,
// hands calls to idle threads and starts new ones (small stacks; they
// leave after a second without work). When no thread can be created, the
// pool's thread makes the call itself, and a pool without a thread of its
// own gets the next one that BlockingCalls::spare() lends, or else does
// its work in measure(), on the caller's thread (the loop's, watched). A wait gets, whichever comes first: the
// figures of the last call on its path if that call began after the
// report arrived; a call in flight that began after it; or else the next
// call, which begins once fewer than callsPerPath() calls run on the path.
class Pool {
 public:
  static constexpr std::size_t kCallsPerPath = 2;
  // A path that has not answered for this long gets one call at a time.
  static constexpr auto kAnswering = std::chrono::seconds(1);

  explicit Pool(BlockingCalls& calls);
  // Makes the calls that waits are left for, then waits for every call to
  // end.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // From any thread: `wait` joins a call on its path.
  void measure(StatfsWait& wait);

  [[nodiscard]] BlockingCalls& calls() { return calls_; }

  // Threads that make calls or wait for one, for tests.
  [[nodiscard]] std::size_t threads();

 private:
  struct Path;
  // A call's path, function and stamp are the worker's to read; its batch
  // is the pool's thread's (waits join it while it runs).
  struct Call {
    Path* path;
    std::string name;
    StatfsFn statfs;
    std::uint64_t begun;
    std::vector<StatfsWait*> batch;
    int error = 0;
    StatfsFigures figures;
  };
  struct Path {
    const std::string* name = nullptr;  // its key
    std::vector<Call*> inFlight;
    std::vector<StatfsWait*> waiting;
    // The last call that returned.
    bool answered = false;
    std::uint64_t lastBegun = 0;
    int lastError = 0;
    StatfsFigures lastFigures;
    std::chrono::steady_clock::time_point lastEnded;
  };
  enum class Kind : std::uint8_t { Wait, Ended, Stop };
  struct Event {
    Kind kind;
    StatfsWait* wait = nullptr;  // Wait
    Call* call = nullptr;        // Ended
    Event* next = nullptr;
  };
  struct Worker {
    std::condition_variable cv;
    Call* job = nullptr;  // handed over under mu_
  };

  // False when the pool has no thread and none could be created.
  bool push(Event* event);
  // Starts a thread for keep() once `wanted_` is set, or leaves keep() to
  // a spare thread; then the one of them that takes `wanted_` runs it.
  // False when no thread could be created.
  bool startKeeper();
  void keepIfWanted();
  void keep();
  [[nodiscard]] bool busy() const;
  void arrive(StatfsWait* wait);
  void ended(Call* call);
  void startCall(Path& path, bool stopping);
  static void deliver(StatfsWait* wait, int error, const StatfsFigures& figures);
  void start(Call* call);
  void run(Call* call);
  void worker(Worker* self, Call* first);

  BlockingCalls& calls_;
  Inbox<Event> inbox_;
  std::atomic<bool> ending_{false};
  // A thread runs keep(), or is wanted to (keeping_ set, wanted_ too).
  std::atomic<bool> keeping_{false};
  std::atomic<bool> wanted_{false};
  bool stopping_ = false;  // keep()'s
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Path, Hash, std::equal_to<>> paths_;  // the pool's thread only

  // Shared by the pool's thread and its workers only.
  std::mutex mu_;
  std::condition_variable gone_;
  std::vector<Worker*> idle_;
  std::size_t threads_ = 0;
};

}  // namespace orvane::blocking
