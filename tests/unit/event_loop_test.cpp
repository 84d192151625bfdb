// The event loop's contract: a wait never misses its event, whichever thread
// hands work in and whenever the data comes; a level-triggered listener is
// reported again while connections are still queued; and a thread stuck in
// a blocking call is relieved of the loop without losing the events it had
// taken, while the stuck request still completes.

#include "net/event_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "blocking/blocking_calls.h"
#include "blocking/call.h"
#include "gate.h"
#include "loopback.h"
#include "net/task.h"

namespace {

using namespace std::chrono_literals;
using orvane::blocking::BlockingCalls;
using orvane::net::EventLoop;
using orvane::net::Task;
using orvane::net::Watch;
using orvane::testing::connectTo;
using orvane::testing::Gate;
using orvane::testing::listenLoopback;
using orvane::testing::waitFor;

// A loop run by a thread of its own, stopped and joined on destruction.
struct Loop {
  BlockingCalls calls;
  EventLoop loop{calls};
  std::thread thread{[this] { loop.run(); }};
  ~Loop() {
    loop.stop();
    if (thread.joinable()) thread.join();
    loop.waitStopped();
  }
};

// Moves onto the loop, adds the socket and reads what is there once it is
// readable; counts a success when it got `expect` (0: end of stream).
Task readFirst(EventLoop& loop, int fd, char expect, std::atomic<int>& ok, std::atomic<int>& finished) {
  co_await loop.hop();
  Watch socket(loop, fd);
  char c = 0;
  ssize_t n = -1;
  if (!socket.add()) {
    co_await socket.readable();
    n = ::recv(fd, &c, 1, 0);
  }
  if ((expect == 0 && n == 0) || (n == 1 && c == expect)) ok.fetch_add(1);
  ::close(fd);
  finished.fetch_add(1);
}

TEST(EventLoop, FirstWaitSeesDataFromBeforeDuringAndAfterAdding) {
  constexpr int kSockets = 3000;
  Loop l;
  std::atomic<int> ok{0};
  std::atomic<int> finished{0};
  std::vector<int> peers;
  for (int i = 0; i < kSockets; ++i) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    // A third of the sockets have their data before the task starts; the
    // others get data, or an end of stream, while the loop adds them and
    // waits. The tasks are handed in from this thread, which races the loop.
    const int kind = i % 3;
    const char byte = static_cast<char>('a' + i % 26);
    if (kind == 0) ASSERT_EQ(::send(sv[1], &byte, 1, MSG_NOSIGNAL), 1);
    readFirst(l.loop, sv[0], kind == 2 ? 0 : byte, ok, finished);
    if (kind == 1) ASSERT_EQ(::send(sv[1], &byte, 1, MSG_NOSIGNAL), 1);
    if (kind == 2) {
      ::close(sv[1]);
    } else {
      peers.push_back(sv[1]);
    }
  }
  // A wait that missed its event would never finish: bounded, not timed.
  EXPECT_EQ(waitFor(finished, kSockets, 60s), kSockets) << "waits that never completed";
  EXPECT_EQ(ok.load(), kSockets);
  for (int fd : peers) ::close(fd);
}

Task countOnLoop(EventLoop& loop, std::atomic<int>& done) {
  co_await loop.hop();
  done.fetch_add(1);
}

TEST(EventLoop, WorkHandedInFromManyThreadsIsNeverLost) {
  // The loop sleeps in epoll_wait between bursts; every hand-over must wake
  // it, however the posts of several threads interleave.
  constexpr int kThreads = 8;
  constexpr int kEach = 5000;
  Loop l;
  std::atomic<int> done{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        countOnLoop(l.loop, done);
        if (i % 500 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (auto& t : posters) t.join();
  EXPECT_EQ(waitFor(done, kThreads * kEach), kThreads * kEach);
}

// Posted work longer than the loop's slice that posts itself again before
// it works, as a long report does between its paths: its wake-up is always
// ready before anything that becomes ready while it works.
struct LongWork : EventLoop::Posted {
  EventLoop* loop = nullptr;
  std::atomic<int>* runs = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<int> stopped{0};
  static void step(Posted* p) {
    auto* self = static_cast<LongWork*>(p);
    if (self->stop.load()) {
      self->stopped.store(1);
      return;
    }
    self->runs->fetch_add(1);
    self->loop->post(*self);
    const auto until = std::chrono::steady_clock::now() + 2 * EventLoop::kPostedSlice;
    while (std::chrono::steady_clock::now() < until) {
    }
  }
};

// Waits for its socket and notes how many runs of posted work had begun
// when it was served.
Task noteRunsWhenReadable(EventLoop& loop, int fd, const std::atomic<int>& runs, std::atomic<int>& waiting,
                          std::atomic<int>& runsAt, std::atomic<int>& served) {
  co_await loop.hop();
  Watch socket(loop, fd);
  if (socket.add()) co_return;
  waiting.store(1);
  co_await socket.readable();
  runsAt.store(runs.load());
  served.store(1);
}

TEST(EventLoop, AReadySocketWaitsForOneSliceOfPostedWorkAtMost) {
  // Each turn of the loop serves its batch of events and then one slice of
  // posted work: a socket that becomes ready while a slice runs is served
  // before the next one begins, however much posted work waits.
  Loop l;
  std::atomic<int> runs{0};
  LongWork work[3];
  for (LongWork& w : work) {
    w.loop = &l.loop;
    w.runs = &runs;
    w.run = &LongWork::step;
    l.loop.post(w);
  }
  int most = 0;
  for (int round = 0; round < 20; ++round) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    std::atomic<int> waiting{0};
    std::atomic<int> runsAt{0};
    std::atomic<int> served{0};
    noteRunsWhenReadable(l.loop, sv[0], runs, waiting, runsAt, served);
    ASSERT_EQ(waitFor(waiting, 1), 1);
    const int before = runs.load();
    const char byte = 'x';
    ASSERT_EQ(::send(sv[1], &byte, 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(waitFor(served, 1), 1);
    most = std::max(most, runsAt.load() - before);
    ::close(sv[0]);
    ::close(sv[1]);
  }
  // The slice under way when the byte came, and none after it.
  EXPECT_LE(most, 1) << "slices of posted work begun before a ready socket was served";
  for (LongWork& w : work) {
    w.stop.store(true);
    ASSERT_EQ(waitFor(w.stopped, 1), 1);
  }
}

// Accepts one connection per completed wait until `want` are accepted;
// `levelTriggered` is applied first.
Task acceptOnePerWait(EventLoop& loop, Watch& listening, int fd, bool levelTriggered, int want,
                      std::atomic<int>& accepted, std::atomic<int>& failed) {
  co_await loop.hop();
  if (listening.setLevelTriggered(levelTriggered)) {
    failed.fetch_add(1);
    co_return;
  }
  while (accepted.load() < want) {
    co_await listening.readable();
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      ::close(c);
      accepted.fetch_add(1);
    }
  }
}

Task addListener(EventLoop& loop, Watch& listening, std::atomic<int>& added) {
  co_await loop.hop();
  if (!listening.add(false)) added.fetch_add(1);
}

TEST(EventLoop, LevelTriggeredListenerIsReportedWhileConnectionsWait) {
  Loop l;
  int port = 0;
  const int fd = listenLoopback(port);
  ASSERT_GE(fd, 0);
  Watch listening(l.loop, fd);
  std::atomic<int> added{0};
  std::atomic<int> failed{0};
  addListener(l.loop, listening, added);
  ASSERT_EQ(waitFor(added, 1, 10s), 1);

  // Three connections are queued before anyone waits; each wait accepts
  // only one. Edge-triggered, the first accept would use up the only edge
  // and the later waits would hang.
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(connectTo(port));
  for (int c : clients) ASSERT_GE(c, 0);
  std::atomic<int> accepted{0};
  acceptOnePerWait(l.loop, listening, fd, true, 3, accepted, failed);
  EXPECT_EQ(waitFor(accepted, 3, 10s), 3);

  // Back to edge-triggered, the registration still works: a new arrival
  // completes a wait.
  for (int c : clients) ::close(c);
  clients.clear();
  acceptOnePerWait(l.loop, listening, fd, false, 4, accepted, failed);
  clients.push_back(connectTo(port));
  EXPECT_EQ(waitFor(accepted, 4, 10s), 4);
  EXPECT_EQ(failed.load(), 0);
  for (int c : clients) ::close(c);
  l.loop.stop();
  l.thread.join();
  ::close(fd);
}

// Waits for its socket; the first of them to run blocks at the gate (inside
// a marked blocking call) until all the others have run.
Task blockOrCount(EventLoop& loop, int fd, Gate& gate, std::atomic<bool>& first, std::atomic<int>& ran) {
  co_await loop.hop();
  Watch socket(loop, fd);
  if (socket.add()) co_return;
  co_await socket.readable();
  if (!first.exchange(true)) {
    const orvane::blocking::BlockingCall call("gate");
    gate.pass();
  }
  co_await loop.onLoop();
  ran.fetch_add(1);
  ::close(fd);
}

TEST(EventLoop, StuckThreadIsRelievedAndItsBatchServedByTheNext) {
  // All sockets become readable at once, so one epoll_wait returns them in
  // one batch. The first one dispatched blocks; the rest of the batch must
  // be taken over by the thread that relieves it.
  constexpr int kSockets = 50;
  Loop l;
  Gate gate;
  std::atomic<bool> first{false};
  std::atomic<int> ran{0};
  std::vector<int> peers;
  for (int i = 0; i < kSockets; ++i) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    blockOrCount(l.loop, sv[0], gate, first, ran);
    peers.push_back(sv[1]);
  }
  // Wait until every task is added and waiting: the posts are done when a
  // last posted task has run.
  std::atomic<int> marker{0};
  countOnLoop(l.loop, marker);
  ASSERT_EQ(waitFor(marker, 1, 10s), 1);
  const int threadsBefore = l.loop.threadsStarted();
  for (int fd : peers) ASSERT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1);

  ASSERT_TRUE(gate.waitForWaiting(1));
  EXPECT_EQ(waitFor(ran, kSockets - 1), kSockets - 1) << "events stuck behind the blocked call";
  EXPECT_GT(l.loop.threadsStarted(), threadsBefore);
  EXPECT_TRUE(l.calls.marks.mayBlock("gate")) << "a stuck call's path is not marked";

  // Released, the stuck task completes back on the loop.
  gate.release();
  EXPECT_EQ(waitFor(ran, kSockets), kSockets);
  for (int fd : peers) ::close(fd);
  // A quick call on the marked name clears the mark: one that ends in the
  // tick it began in. On a loaded machine (or under a sanitizer) a call can
  // be preempted across a tick and leave the mark as it is, so a few calls
  // are allowed; none would clear it if quick calls did not.
  bool cleared = false;
  const orvane::blocking::ThreadBinding binding(l.calls);
  for (int i = 0; i < 100 && !cleared; ++i) {
    const auto quickCall = [] { const orvane::blocking::BlockingCall quick("gate"); };
    quickCall();
    cleared = !l.calls.marks.mayBlock("gate");
  }
  EXPECT_TRUE(cleared) << "quick calls leave the mark";
}

// Holds the loop's thread (outside any blocking call) until `go`.
Task holdLoop(EventLoop& loop, std::atomic<bool>& holding, const std::atomic<bool>& go) {
  co_await loop.hop();
  holding = true;
  while (!go.load()) std::this_thread::yield();
}

// On the loop: blocks at the gate inside a blocking call when `block`;
// then counts.
Task blockOrCountPosted(EventLoop& loop, Gate& gate, bool block, std::atomic<int>& ran) {
  co_await loop.hop();
  if (block) {
    const orvane::blocking::BlockingCall call("posted-gate");
    gate.pass();
  }
  co_await loop.onLoop();
  ran.fetch_add(1);
}

TEST(EventLoop, CoroutinesPostedWithAStuckOneRunOnTheNextThread) {
  // Posted while the loop is held, the coroutines are taken as one list;
  // the first of them gets stuck. The thread that takes the loop over runs
  // the rest at once, not after the stuck call.
  constexpr int kOthers = 50;
  Loop l;
  Gate gate;
  std::atomic<bool> holding{false};
  std::atomic<bool> go{false};
  std::atomic<int> ran{0};
  holdLoop(l.loop, holding, go);
  while (!holding.load()) std::this_thread::yield();
  blockOrCountPosted(l.loop, gate, true, ran);
  for (int i = 0; i < kOthers; ++i) blockOrCountPosted(l.loop, gate, false, ran);
  go = true;
  ASSERT_TRUE(gate.waitForWaiting(1));
  EXPECT_EQ(waitFor(ran, kOthers), kOthers) << "posted coroutines waited for a stuck one";
  gate.release();
  EXPECT_EQ(waitFor(ran, kOthers + 1), kOthers + 1);
}

// Makes one blocking call that lasts until the watchdog has found it stuck
// (its name is marked then); then, with `hopBack`, goes back to the loop as
// a relieved thread does, or else ends where it is.
Task stuckUntilFound(EventLoop& loop, const BlockingCalls& calls, const char* name, bool hopBack,
                     std::atomic<int>& done) {
  co_await loop.hop();
  {
    const orvane::blocking::BlockingCall call(name);
    while (!calls.marks.mayBlock(name)) std::this_thread::sleep_for(100us);
  }
  if (hopBack) co_await loop.onLoop();
  done.fetch_add(1);
}

TEST(EventLoop, NoThreadTakesTheLoopOverOnceWaitStoppedHasReturned) {
  // The loop is stopped the moment the watchdog finds a call stuck, while it
  // is handing the loop over; once waitStopped() has returned, the loop may
  // be freed, so no new thread may start on it.
  const char* name = "stopped-while-handed-over";
  for (int round = 0; round < 30; ++round) {
    BlockingCalls calls;
    auto loop = std::make_unique<EventLoop>(calls);
    std::thread first([&] { loop->run(); });
    std::atomic<int> done{0};
    stuckUntilFound(*loop, calls, name, false, done);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!calls.marks.mayBlock(name) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(calls.marks.mayBlock(name)) << "the stuck call was not found";
    loop->stop();
    loop->waitStopped();
    const int started = loop->threadsStarted();
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * BlockingCalls::kTickMs));
    EXPECT_EQ(loop->threadsStarted(), started) << "round " << round << ": a thread started after waitStopped()";
    first.join();
    ASSERT_EQ(waitFor(done, 1), 1);
    loop.reset();
  }
}

TEST(EventLoop, WatchSlotsAreReusedAcrossHandOvers) {
  // Every hand-over leaves a relieved thread that goes away once its call
  // returns; its slot serves the next thread instead of piling up.
  const char* name = "slots-reused";
  Loop l;
  constexpr int kHandOvers = 20;
  std::atomic<int> done{0};
  for (int i = 0; i < kHandOvers; ++i) {
    l.calls.marks.markFast(name);
    stuckUntilFound(l.loop, l.calls, name, true, done);
    ASSERT_EQ(waitFor(done, i + 1), i + 1);
  }
  // A relieved thread whose call returns before the new one has started
  // takes the loop back, so there may be fewer.
  EXPECT_LE(l.loop.threadsStarted(), 1 + kHandOvers);
  EXPECT_LE(l.loop.watchSlots(), 3u);
}

}  // namespace
