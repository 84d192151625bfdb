// The pool's sharing of calls: a report gets figures from a call that began
// after it arrived (the next one, one in flight, or the last one), a path
// that has not answered holds one call and a path that answers a few, paths
// never wait for each other, a report that has gone gets no call, and an
// ending pool leaves nobody waiting.

#include "blocking/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gate.h"

namespace orvane::blocking {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::waitFor;

// A file system at "/slow" whose calls wait at `gate`, and one at "/quick"
// that answers at once. Each call's available blocks are its number,
// counted from 1 across both, so an answer tells which call made it.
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

// One report's wait, with what it saw.
struct Request : StatfsWait {
  int callsBegunBefore = 0;  // when it was handed to the pool
  std::atomic<bool> answered{false};
  std::atomic<int>* count = nullptr;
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

// Hands a report that arrived at `arrival` (now when not given) to the
// pool; `done` counts answers.
Request& ask(Pool& pool, std::deque<Request>& requests, const char* path, std::atomic<int>& done,
             std::optional<std::uint64_t> arrival = std::nullopt) {
  Request& r = requests.emplace_back();
  r.path = path;
  r.statfs = FakeFs::call;
  r.arrival = arrival ? *arrival : pool.calls().now();
  r.count = &done;
  r.done = [](StatfsWait* w) {
    auto* self = static_cast<Request*>(w);
    self->answered = true;
    self->count->fetch_add(1);
  };
  r.callsBegunBefore = FakeFs::begun.load();
  pool.measure(r);
  return r;
}

// Waits until the pool has seen everything handed to it so far: a report
// on another path is answered only once the pool has taken in what came
// before it.
void settle(Pool& pool) {
  std::deque<Request> probe;
  std::atomic<int> done{0};
  ask(pool, probe, "/quick", done);
  ASSERT_EQ(waitFor(done, 1), 1) << "a report waited for another path's calls";
}

void expectFresh(const std::deque<Request>& requests) {
  for (const Request& r : requests) {
    // Figures from a call that began after the report came, never before.
    EXPECT_GT(r.figures.bavail, static_cast<std::uint64_t>(r.callsBegunBefore));
    EXPECT_EQ(r.error, 0);
  }
}

TEST(Pool, ADeadPathHoldsOneCallAndOneThreadWhateverWaits) {
  constexpr int kWaiting = 200;
  Gate gate;
  const FakeFs fs(gate);
  std::deque<Request> requests;
  std::atomic<int> done{0};
  BlockingCalls calls;
  Pool pool(calls);
  const OpenOnExit guard{gate};

  ask(pool, requests, "/slow", done);
  ASSERT_TRUE(gate.waitForWaiting(1));
  for (int i = 0; i < kWaiting; ++i) ask(pool, requests, "/slow", done);
  settle(pool);
  EXPECT_EQ(FakeFs::slowCalls.load(), 1) << "a second call on a path that never answered";
  EXPECT_EQ(done.load(), 0);
  // The pool's own, the held call's, and the one that served the other
  // path: threads for calls, not for reports.
  EXPECT_LE(pool.threads(), 3u) << "threads for reports, not for calls";

  // It answers: the held call answers its own report, and one more call
  // every report that waited.
  gate.release();
  ASSERT_EQ(waitFor(done, kWaiting + 1), kWaiting + 1);
  EXPECT_EQ(FakeFs::slowCalls.load(), 2);
  expectFresh(requests);

  // The threads leave once idle.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pool.threads() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(Pool, APathThatAnswersSlowlyGetsAFewCallsAtOnce) {
  constexpr int kWaiting = 100;
  Gate gate;
  const FakeFs fs(gate);
  std::deque<Request> requests;
  std::atomic<int> done{0};
  BlockingCalls calls;
  Pool pool(calls);
  OpenOnExit guard{gate};

  // One call that answers at once: the path answers.
  gate.release();
  ask(pool, requests, "/slow", done);
  ASSERT_EQ(waitFor(done, 1), 1);
  requests.clear();
  done = 0;

  // Held again: two reports that come one after the other each get a call
  // of their own, neither waits for the other's; later ones wait for the
  // next call without a call or a thread.
  Gate held;
  FakeFs::gate = &held;
  const OpenOnExit heldGuard{held};
  ask(pool, requests, "/slow", done);
  ASSERT_TRUE(held.waitForWaiting(1));
  ask(pool, requests, "/slow", done);
  ASSERT_TRUE(held.waitForWaiting(2));
  for (int i = 0; i < kWaiting; ++i) ask(pool, requests, "/slow", done);
  settle(pool);
  static_assert(Pool::kCallsPerPath == 2);
  EXPECT_EQ(held.reached(), 2);

  held.release();
  ASSERT_EQ(waitFor(done, kWaiting + 2), kWaiting + 2);
  EXPECT_EQ(FakeFs::slowCalls.load(), 1 + 3);
  expectFresh(requests);
}

TEST(Pool, AReportTakesACallThatBeganAfterItArrived) {
  // The freshness rule, both ways: a report that arrived before a call
  // began shares it, in flight or returned; one that arrived after it
  // began gets a call of its own.
  Gate gate;
  const FakeFs fs(gate);
  std::deque<Request> requests;
  std::atomic<int> done{0};
  BlockingCalls calls;
  Pool pool(calls);
  const OpenOnExit guard{gate};

  const std::uint64_t before = calls.now();
  ask(pool, requests, "/slow", done, before);
  ASSERT_TRUE(gate.waitForWaiting(1));
  Request& joined = ask(pool, requests, "/slow", done, before);  // arrived before the call began
  settle(pool);
  EXPECT_EQ(FakeFs::slowCalls.load(), 1);
  gate.release();
  ASSERT_EQ(waitFor(done, 2), 2);
  EXPECT_EQ(joined.figures.bavail, requests.front().figures.bavail) << "did not share the call in flight";

  // Its figures answer a report that arrived before that call began...
  Request& late = ask(pool, requests, "/slow", done, before);
  ASSERT_EQ(waitFor(done, 3), 3);
  EXPECT_EQ(late.figures.bavail, requests.front().figures.bavail);
  EXPECT_EQ(FakeFs::slowCalls.load(), 1);
  // ...never one that arrived after.
  Request& after = ask(pool, requests, "/slow", done);
  ASSERT_EQ(waitFor(done, 4), 4);
  EXPECT_EQ(FakeFs::slowCalls.load(), 2);
  EXPECT_GT(after.figures.bavail, static_cast<std::uint64_t>(after.callsBegunBefore));
}

TEST(Pool, AReportThatHasGoneGetsNoCall) {
  constexpr int kGone = 10;
  Gate gate;
  const FakeFs fs(gate);
  std::deque<Request> requests;
  std::atomic<int> done{0};
  BlockingCalls calls;
  Pool pool(calls);
  const OpenOnExit guard{gate};
  ask(pool, requests, "/slow", done);
  ASSERT_TRUE(gate.waitForWaiting(1));
  for (int i = 0; i < kGone; ++i) ask(pool, requests, "/slow", done).gone = true;
  settle(pool);
  gate.release();
  // Each is still told, so that it can be freed; none had a call made.
  ASSERT_EQ(waitFor(done, kGone + 1), kGone + 1);
  settle(pool);
  EXPECT_EQ(FakeFs::slowCalls.load(), 1);
}

TEST(Pool, EndingMakesTheCallsThatReportsWaitFor) {
  constexpr int kWaiting = 10;
  Gate gate;
  const FakeFs fs(gate);
  std::deque<Request> requests;
  std::atomic<int> done{0};
  std::thread opener;
  std::atomic<bool> secondWhileHeld{false};
  {
    BlockingCalls calls;
    Pool pool(calls);
    OpenOnExit guard{gate};
    ask(pool, requests, "/slow", done);
    ASSERT_TRUE(gate.waitForWaiting(1));
    for (int i = 0; i < kWaiting; ++i) ask(pool, requests, "/slow", done);
    // The held call ends only once a second call has begun: the pool's
    // destructor must make it rather than wait for a free place.
    opener = std::thread([&] {
      secondWhileHeld = gate.waitForWaiting(2, 10s);
      gate.release();
    });
    guard.armed = false;
  }
  opener.join();
  EXPECT_TRUE(secondWhileHeld.load()) << "the ending pool waited for a held call before calling for the others";
  EXPECT_EQ(done.load(), kWaiting + 1);
}

TEST(Pool, ReportsHandedInFromManyThreadsAreAllAnswered) {
  // Each thread hands in a report and waits for its answer, again and
  // again: the pool's thread leaves whenever nothing is in flight, and many
  // hand-ins find it leaving or not started yet. Each start must end with
  // one thread keeping the pool's paths, never two at once (which would
  // lose or repeat answers, or corrupt the paths).
  constexpr int kThreads = 16;
  constexpr int kRounds = 400;
  constexpr int kBurst = 4;
  Gate gate;
  const FakeFs fs(gate);
  BlockingCalls calls;
  Pool pool(calls);
  std::atomic<int> answered{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < kThreads; ++t) {
    askers.emplace_back([&, t] {
      const std::string path = "/quick" + std::to_string(t);
      std::deque<Request> requests;
      std::atomic<int> done{0};
      for (int i = 0; i < kRounds; i += kBurst) {
        for (int b = 0; b < kBurst; ++b) ask(pool, requests, path.c_str(), done);
        if (waitFor(done, i + kBurst) != i + kBurst) return;
      }
      for (const Request& r : requests) answered.fetch_add(r.answered && r.error == 0 ? 1 : 0);
    });
  }
  for (std::thread& a : askers) a.join();
  EXPECT_EQ(answered.load(), kThreads * kRounds);
}

}  // namespace
}  // namespace orvane::blocking
