// The event loop's contract: a wait never misses its event, whichever thread
// hands work in and whenever the data comes; a level-triggered listener is
// reported again while connections are still queued; and a thread stuck in
// a blocking call is relieved of the loop without losing the events it had
// taken, while the stuck request still completes.

#include "net/event_loop.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "net/offload.h"
#include "net/server.h"
#include "net/task.h"
#include "sys/blocking.h"

namespace {

using namespace std::chrono_literals;
using orvane::net::EventLoop;
using orvane::net::Task;
using orvane::net::Watch;

// A loop run by a thread of its own, stopped and joined on destruction.
struct Loop {
  EventLoop loop;
  std::thread thread{[this] { loop.run(); }};
  ~Loop() {
    loop.stop();
    if (thread.joinable()) thread.join();
    loop.waitStopped();
  }
};

// Waits (bounded) until `done` reaches `want`; returns the last count seen.
int waitFor(const std::atomic<int>& done, int want, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (done.load() < want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  return done.load();
}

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

int listenLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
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

// A gate that blocking calls wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void pass() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
  }
  bool waitForWaiting(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return waiting >= n; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// Waits for its socket; the first of them to run blocks at the gate (inside
// a marked blocking call) until all the others have run.
Task blockOrCount(EventLoop& loop, int fd, Gate& gate, std::atomic<bool>& first, std::atomic<int>& ran) {
  co_await loop.hop();
  Watch socket(loop, fd);
  if (socket.add()) co_return;
  co_await socket.readable();
  if (!first.exchange(true)) {
    orvane::sys::BlockingCall call("gate");
    gate.pass();
  }
  if (orvane::sys::relieved()) co_await loop.hop();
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
  EXPECT_TRUE(orvane::sys::mayBlock("gate")) << "a stuck call's name is not marked";

  // Released, the stuck task completes back on the loop.
  gate.release();
  EXPECT_EQ(waitFor(ran, kSockets), kSockets);
  for (int fd : peers) ::close(fd);
  // A quick call on the marked name clears the mark: one that ends in the
  // tick it began in. On a loaded machine (or under a sanitizer) a call can
  // be preempted across a tick and leave the mark as it is, so a few calls
  // are allowed; none would clear it if quick calls did not.
  bool cleared = false;
  for (int i = 0; i < 100 && !cleared; ++i) {
    { orvane::sys::BlockingCall quick("gate"); }
    cleared = !orvane::sys::mayBlock("gate");
  }
  EXPECT_TRUE(cleared) << "quick calls leave the mark";
}

int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST(BlockingPool, EveryJobStartsAtOnceAndThreadsLeaveAfterwards) {
  // Jobs that all block: none may wait for another to finish.
  constexpr int kJobs = 64;
  Gate gate;
  std::atomic<int> done{0};
  orvane::net::BlockingPool pool;
  const int baseline = threadCount();  // the pool's own thread included
  for (int i = 0; i < kJobs; ++i) {
    pool.submit([&] {
      gate.pass();
      done.fetch_add(1);
    });
  }
  EXPECT_TRUE(gate.waitForWaiting(kJobs)) << "jobs queued behind blocked ones";
  EXPECT_GE(threadCount(), baseline + kJobs);
  gate.release();
  EXPECT_EQ(waitFor(done, kJobs), kJobs);
  // Idle threads leave on their own. Detached threads may still be on their
  // way out (an earlier test's too, so the count may end below the baseline).
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((pool.threads() > 0 || threadCount() > baseline) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pool.threads(), 0u);
  EXPECT_LE(threadCount(), baseline);
}

TEST(BlockingPool, JobsThatBlockOnTheSameThingWaitWithoutAThread) {
  constexpr std::uint64_t kDeadMount = 7;
  constexpr std::uint64_t kOtherMount = 8;
  constexpr int kWaiting = 100;
  Gate gate;
  std::atomic<int> started{0};
  std::atomic<int> done{0};
  std::atomic<int> others{0};
  orvane::net::BlockingPool pool;
  const int baseline = threadCount();
  auto job = [&] {
    if (started.fetch_add(1) == 0) gate.pass();
    done.fetch_add(1);
  };
  pool.submit(job, kDeadMount);
  ASSERT_TRUE(gate.waitForWaiting(1));
  for (int i = 0; i < kWaiting; ++i) pool.submit(job, kDeadMount);
  // Work that blocks on something else, or says nothing, starts at once.
  pool.submit([&] { others.fetch_add(1); }, kOtherMount);
  pool.submit([&] { others.fetch_add(1); });
  ASSERT_EQ(waitFor(others, 2), 2) << "a job waited behind another group's";
  // The pool takes jobs in order, so the waiting ones have been seen.
  EXPECT_EQ(started.load(), 1) << "jobs of a held group started";
  EXPECT_LE(threadCount(), baseline + 3);
  // One answer, and everything that waited starts.
  gate.release();
  EXPECT_EQ(waitFor(done, kWaiting + 1), kWaiting + 1);
}

TEST(BlockingPool, ALongHeldGroupStartsItsOldestWaitingJobAsAProbe) {
  constexpr std::uint64_t kMount = 9;
  Gate gate;
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> done{0};
  orvane::net::BlockingPool pool;
  auto job = [&](int id) {
    return [&, id] {
      {
        std::lock_guard lock(mu);
        order.push_back(id);
      }
      gate.pass();
      done.fetch_add(1);
    };
  };
  pool.submit(job(1), kMount);
  ASSERT_TRUE(gate.waitForWaiting(1));
  pool.submit(job(2), kMount);  // waits: the first was started just now
  // A second later the first is still held; the next arrival lets the
  // oldest waiting job try the file system again.
  std::this_thread::sleep_for(1100ms);
  pool.submit(job(3), kMount);
  ASSERT_TRUE(gate.waitForWaiting(2));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
  }
  gate.release();
  EXPECT_EQ(waitFor(done, 3), 3);
}

TEST(BlockingPool, StoppingStartsWhatWaits) {
  constexpr std::uint64_t kMount = 10;
  constexpr int kWaiting = 10;
  std::atomic<int> done{0};
  {
    orvane::net::BlockingPool pool;
    // The first job ends only once the waiting ones have run: the pool's
    // destructor must start them rather than wait for it.
    pool.submit([&] { waitFor(done, kWaiting, 30s); }, kMount);
    for (int i = 0; i < kWaiting; ++i) pool.submit([&] { done.fetch_add(1); }, kMount);
    // Once a later job has run, the pool has seen the waiting ones.
    std::atomic<int> later{0};
    pool.submit([&] { later.fetch_add(1); });
    ASSERT_EQ(waitFor(later, 1), 1);
    ASSERT_EQ(done.load(), 0);
  }
  EXPECT_EQ(done.load(), kWaiting);
}

}  // namespace

namespace {

Gate serverGate;

// "/block" measures something that hangs: inline while its name is not
// known to block, on the pool once it is.
void blockingHandler(orvane::http::Response& w, const orvane::http::Request& r) {
  if (r.path != "/block") {
    w.write("done");
    return;
  }
  const auto measure = [](orvane::http::Response& out) {
    {
      orvane::sys::BlockingCall call("server-gate");
      serverGate.pass();
    }
    out.write("done");
  };
  if (orvane::sys::mayBlock("server-gate")) {
    w.defer(measure);
  } else {
    measure(w);
  }
}

std::string ask(int fd, const std::string& path) {
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return {};
  std::string got;
  char buf[4096];
  while (got.find("done") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(Server, BlockedCallsHoldOnlyTheirOwnRequests) {
  int port = 0;
  ::close(listenLoopback(port));
  std::thread([port] {
    orvane::net::Server server("127.0.0.1:" + std::to_string(port), blockingHandler);
    server.listenAndServe();
  }).detach();
  int probe = -1;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((probe = connectTo(port)) < 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(probe, 0);
  EXPECT_NE(ask(probe, "/fast").find("done"), std::string::npos);
  const int baseline = threadCount();

  // Requests stuck in a blocking call, each on its own connection: the
  // first holds a loop thread until it is relieved, the later ones go to
  // the pool.
  constexpr int kStuck = 8;
  std::vector<int> stuck;
  for (int i = 0; i < kStuck; ++i) {
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    stuck.push_back(fd);
    const std::string req = "GET /block HTTP/1.1\r\nHost: t\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }
  ASSERT_TRUE(serverGate.waitForWaiting(kStuck)) << "blocked requests held others back";

  // Still served: an existing connection and a new one.
  EXPECT_NE(ask(probe, "/fast").find("done"), std::string::npos);
  const int fresh = connectTo(port);
  ASSERT_GE(fresh, 0);
  EXPECT_NE(ask(fresh, "/fast").find("done"), std::string::npos);
  EXPECT_GE(threadCount(), baseline + kStuck);

  serverGate.release();
  for (const int fd : stuck) {
    EXPECT_NE(ask(fd, "/fast").find("HTTP/1.1 200 OK"), std::string::npos);
    ::close(fd);
  }
  // The extra threads leave once nothing blocks any more.
  const auto settle = std::chrono::steady_clock::now() + 10s;
  while (threadCount() > baseline && std::chrono::steady_clock::now() < settle) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(threadCount(), baseline);
  ::close(fresh);
  ::close(probe);
}

}  // namespace
