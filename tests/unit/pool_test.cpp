// The pool's sharing of calls: requests on one path share its next call that
// has not begun, a few calls per path run at once, threads belong to calls,
// and paths never wait for each other.

#include "blocking/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "gate.h"

namespace orvane::blocking {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::waitFor;

// A file system at "/slow" whose calls wait at `gate` (while `gated`), and
// one at "/quick" that answers at once. Each call's available blocks are its
// number, counted from 1 across both, so an answer tells which call made it.
struct FakeFs {
  static inline Gate* gate = nullptr;
  static inline std::atomic<int> begun{0};
  static inline std::atomic<int> slowCalls{0};
  static int call(const char* path, StatfsFigures& out) {
    const int n = begun.fetch_add(1) + 1;
    if (std::strcmp(path, "/slow") == 0) {
      slowCalls.fetch_add(1);
      gate->pass();
    }
    out = {4096, 1000, static_cast<std::uint64_t>(n)};
    return 0;
  }
  explicit FakeFs(Gate& g) {
    gate = &g;
    begun = 0;
    slowCalls = 0;
  }
};

// One request's wait, with what it saw.
struct Request {
  StatfsWait wait;
  int callsBegunBefore = 0;  // when it was handed to the pool
  std::atomic<bool> answered{false};
};

// Opens the gate when a test ends early, so that the pool's destructor does
// not wait for held calls for ever.
struct OpenOnExit {
  Gate& gate;
  bool armed = true;
  ~OpenOnExit() {
    if (armed) gate.release();
  }
};

// Hands a request for `path` to the pool; `done` counts answers.
Request& ask(Pool& pool, std::deque<Request>& requests, const char* path, std::atomic<int>& done) {
  Request& r = requests.emplace_back();
  r.wait.path = path;
  r.wait.statfs = FakeFs::call;
  r.wait.ready = [&r, &done] {
    r.answered = true;
    done.fetch_add(1);
  };
  r.callsBegunBefore = FakeFs::begun.load();
  pool.measure(r.wait);
  return r;
}

TEST(Pool, RequestsOnASlowPathShareItsNextCall) {
  constexpr int kWaiting = 200;
  Gate gate;
  const FakeFs fs(gate);
  std::deque<Request> requests;
  std::atomic<int> slowDone{0};
  std::atomic<int> quickDone{0};
  BlockingCalls calls;
  Pool pool(calls);
  const OpenOnExit guard{gate};

  // Two requests that come one after the other while calls are held each
  // get a call of their own: neither waits for the other's delay.
  ask(pool, requests, "/slow", slowDone);
  ASSERT_TRUE(gate.waitForWaiting(1));
  ask(pool, requests, "/slow", slowDone);
  ASSERT_TRUE(gate.waitForWaiting(2));

  // With kCallsPerPath held, later requests wait without a call or a thread.
  static_assert(Pool::kCallsPerPath == 2);
  for (int i = 0; i < kWaiting; ++i) ask(pool, requests, "/slow", slowDone);
  // Another path is served meanwhile; once it has been, the pool has seen
  // every request above.
  std::deque<Request> others;
  ask(pool, others, "/quick", quickDone);
  ASSERT_EQ(waitFor(quickDone, 1), 1) << "a request waited for another path's calls";
  EXPECT_EQ(FakeFs::slowCalls.load(), 2);
  EXPECT_EQ(slowDone.load(), 0);
  EXPECT_LE(pool.threads(), Pool::kCallsPerPath + 1) << "threads for requests, not for calls";

  // The file system answers: the held calls answer their own requests, and
  // one more call answers everything that waited.
  gate.release();
  ASSERT_EQ(waitFor(slowDone, kWaiting + 2), kWaiting + 2);
  EXPECT_EQ(FakeFs::slowCalls.load(), 3);
  for (const Request& r : requests) {
    // Figures from a call that began after the request came, never before.
    EXPECT_GT(r.wait.figures.bavail, static_cast<std::uint64_t>(r.callsBegunBefore));
    EXPECT_EQ(r.wait.error, 0);
  }

  // The threads leave once idle.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pool.threads() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(Pool, EndingMakesTheCallsThatRequestsWaitFor) {
  constexpr int kWaiting = 10;
  Gate gate;
  const FakeFs fs(gate);
  std::deque<Request> requests;
  std::atomic<int> done{0};
  std::thread opener;
  std::atomic<bool> thirdWhileHeld{false};
  {
    BlockingCalls calls;
    Pool pool(calls);
    OpenOnExit guard{gate};
    ask(pool, requests, "/slow", done);
    ASSERT_TRUE(gate.waitForWaiting(1));
    ask(pool, requests, "/slow", done);
    ASSERT_TRUE(gate.waitForWaiting(2));
    for (int i = 0; i < kWaiting; ++i) ask(pool, requests, "/slow", done);
    // The held calls end only once a third call has begun: the pool's
    // destructor must make it rather than wait for a free place.
    opener = std::thread([&] {
      thirdWhileHeld = gate.waitForWaiting(3, 10s);
      gate.release();
    });
    guard.armed = false;
  }
  opener.join();
  EXPECT_TRUE(thirdWhileHeld.load()) << "the ending pool waited for a held call before calling for the others";
  EXPECT_EQ(done.load(), kWaiting + 2);
}

}  // namespace
}  // namespace orvane::blocking
