// The report handler: the report's bytes, and a report whose paths are
// marked slow (any number of them, one directory under several spellings)
// or that is long: it waits parked for the pool's shared calls on each
// marked path in list order, measures the others on the loop, yields to
// the loop between paths, and is answered whatever the marks do meanwhile.

#include "service/storage_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "blocking/blocking_calls.h"
#include "blocking/call.h"
#include "blocking/pool.h"
#include "gate.h"
#include "http/handler.h"
#include "http/parked.h"
#include "http/request.h"
#include "http/response.h"
#include "net/event_loop.h"
#include "net/task.h"
#include "scoped_env.h"
#include "storage/measure.h"
#include "storage/report.h"

namespace orvane::service {
namespace {

using orvane::testing::waitFor;

// A test's own state of blocking calls, its pool, and a loop run by a
// thread of its own.
struct Blocking {
  blocking::BlockingCalls calls;
  blocking::Pool pool{calls};
  net::EventLoop loop{calls};
  std::thread runner{[this] { loop.run(); }};
  ~Blocking() {
    loop.stop();
    runner.join();
    loop.waitStopped();
  }
  Reporting reporting(blocking::StatfsFn statfs) { return {loop, pool, statfs}; }
};

// "/" is a file system of 25,600,000 blocks of 4 KiB, 9,876,543 of them
// available; the empty path does not exist.
int rootFigures(const char* path, blocking::StatfsFigures& out) {
  if (path[0] == '\0') return ENOENT;
  out = {4096, 25'600'000, 9'876'543};
  return 0;
}

// Runs the handler through a real response, for reports that answer at
// once, and splits what it produced.
struct HandlerAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

HandlerAnswer runHandler(const Reporting& reporting) {
  std::string wire;
  http::Response w(wire, http::Response::Options{});
  storageHandler(w, http::Request{}, reporting);
  HandlerAnswer answer;
  EXPECT_FALSE(w.awaiting()) << "a report with nothing marked waited";
  answer.status = w.status();
  w.finish();
  const std::size_t split = wire.find("\r\n\r\n");
  if (split == std::string::npos) {
    ADD_FAILURE() << "no end of head in: " << wire;
    return answer;
  }
  answer.head = wire.substr(0, split + 2);
  answer.body = wire.substr(split + 4);
  return answer;
}

TEST(StorageHandler, AnswersWithTheReportOfEveryPathInOrder) {
  const testing::ScopedEnv storagePaths("STORAGE_PATHS");
  // Empty entries, a leading blank and a repeated path are all reported.
  storagePaths.set("/,,/gone, /,/");
  Blocking b;
  const HandlerAnswer answer = runHandler(b.reporting([](const char* path, blocking::StatfsFigures& out) {
    if (path[0] == ' ') return EACCES;
    return rootFigures(path, out) != 0 || path[1] != '\0' ? ENOENT : 0;
  }));
  const std::string root =
      "{\"path\":\"/\",\"totalBytes\":104857600000,\"usedBytes\":64403279872,"
      "\"availableBytes\":40454320128,\"totalGB\":97.65625,\"usedGB\":59.980228424072266,"
      "\"availableGB\":37.676021575927734,\"percentUsed\":61.419753906249994}";
  const auto failed = [](const std::string& path, const std::string& error) {
    return "{\"path\":\"" + path +
           "\",\"totalBytes\":0,\"usedBytes\":0,\"availableBytes\":0,\"totalGB\":0,\"usedGB\":0,"
           "\"availableGB\":0,\"percentUsed\":0,\"error\":\"" +
           error + "\"}";
  };
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << answer.head;
  EXPECT_EQ(answer.body, "[" + root + "," + failed("", "no such file or directory") + "," +
                             failed("/gone", "no such file or directory") + "," + failed(" /", "permission denied") +
                             "," + root + "]\n");
}

TEST(StorageHandler, DefaultsToRoot) {
  const testing::ScopedEnv storagePaths("STORAGE_PATHS");
  storagePaths.set(std::nullopt);
  Blocking b;
  const HandlerAnswer answer = runHandler(b.reporting(blocking::statfsFigures));
  EXPECT_EQ(answer.body.rfind("[{\"path\":\"/\",\"totalBytes\":", 0), 0u) << answer.body;
  EXPECT_EQ(answer.body.find("\"error\""), std::string::npos) << answer.body;
  ASSERT_GE(answer.body.size(), 3u);
  EXPECT_EQ(answer.body.substr(answer.body.size() - 3), "}]\n");
  EXPECT_EQ(answer.body.find('\n'), answer.body.size() - 1);
}

// Counts the calls on each path; every path is a file system of 1000
// blocks of 4 KiB, 100 of them available on paths that start with "/slow"
// and 500 on the others. Calls on slow paths wait at `slowGate` when set.
std::mutex callsMu;
std::map<std::string, int> callCount;
orvane::testing::Gate* slowGate = nullptr;
int countingStatfs(const char* path, blocking::StatfsFigures& out) {
  const bool slow = std::string_view(path).starts_with("/slow");
  if (slow && slowGate != nullptr) slowGate->pass();
  {
    const std::lock_guard lock(callsMu);
    ++callCount[path];
  }
  out = {4096, 1000, slow ? 100u : 500u};
  return 0;
}
std::map<std::string, int> countsSoFar() {
  const std::lock_guard lock(callsMu);
  return callCount;
}

// The report of `paths` as countingStatfs measures them.
std::string expectedBody(const std::vector<std::string>& paths) {
  std::vector<storage::StorageInfo> records;
  for (const std::string& p : paths) records.push_back(storage::getStorage(p, countingStatfs));
  std::string text;
  storage::appendReport(text, records);
  return text;
}

// Drives one report as the server does: the handler on the loop's thread,
// then each parked wait started, woken and resumed there, until the answer
// is complete.
// HTTP/1.0 framing, so that a long body comes unchunked.
struct Drive {
  std::string wire;
  http::Response w{wire, http::Response::Options{.http10 = true}};
  http::Parked* parked = nullptr;
  int parks = 0;
  std::atomic<bool> finished{false};

  static void wake(void* arg) { static_cast<Drive*>(arg)->step(); }
  void step() {
    if (parked != nullptr) std::exchange(parked, nullptr)->resume(w);
    if (w.awaiting()) {
      ++parks;
      parked = w.takeParked();
      parked->start({&Drive::wake, this});
      return;
    }
    w.finish();
    finished = true;
  }
  [[nodiscard]] std::string body() const {
    const std::size_t split = wire.find("\r\n\r\n");
    return split == std::string::npos ? wire : wire.substr(split + 4);
  }
};

net::Task startReport(net::EventLoop& loop, const Reporting& reporting, Drive& d, std::atomic<int>& done) {
  co_await loop.hop();
  storageHandler(d.w, http::Request{}, reporting);
  d.step();
  // Back to the loop, as the server's connections do, should this thread
  // have been relieved of it in a held call.
  co_await loop.onLoop();
  // Counted once finished: the drive may finish on a later wake.
  while (!d.finished.load()) co_await net::sleepFor(loop, 1);
  done.fetch_add(1);
}

// Splits a comma-separated list.
std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    const std::size_t comma = list.find(',', at);
    out.push_back(list.substr(at, comma - at));
    if (comma == std::string::npos) return out;
    at = comma + 1;
  }
}

TEST(StorageHandler, EveryMarkedPathIsMeasuredByThePoolsSharedCalls) {
  // Reports whose paths are marked slow, held until all of them are
  // parked: every marked path of a report, the first or any later one, is
  // measured by the pool in calls the reports share, the others on the
  // loop once per report, and every report gets its whole answer in order.
  std::string many;
  for (int i = 0; i < 100; ++i) many += (i == 0 ? "" : ",") + ("/slow" + std::to_string(i));
  struct Case {
    const char* name;
    std::string paths;
    std::vector<std::string> marked;
  };
  std::vector<std::string> manyMarked = split(many);
  const std::vector<Case> cases = {
      {"two slow paths", "/a,/slow1,/b,/slow2,/slow1", {"/slow1", "/slow2"}},
      {"a hundred slow paths", "/a," + many, manyMarked},
      {"one directory under many spellings",
       "/slow/m,/slow//m,/slow/./m,/b,/slow/m/",
       {"/slow/m", "/slow//m", "/slow/./m", "/slow/m/"}},
  };
  constexpr int kReports = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ScopedEnv storagePaths("STORAGE_PATHS");
    storagePaths.set(c.paths);
    {
      const std::lock_guard lock(callsMu);
      callCount.clear();
    }
    orvane::testing::Gate gate;
    slowGate = &gate;
    Blocking b;
    for (const std::string& m : c.marked) b.calls.marks.markSlow(m);
    const Reporting reporting = b.reporting(countingStatfs);
    std::deque<Drive> drives(kReports);
    std::atomic<int> done{0};
    for (Drive& d : drives) startReport(b.loop, reporting, d, done);
    // Every report has parked for its first slow path before any call
    // returns.
    ASSERT_TRUE(gate.waitForWaiting(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.release();
    ASSERT_EQ(waitFor(done, kReports), kReports);
    slowGate = nullptr;

    const std::map<std::string, int> counts = countsSoFar();
    const std::vector<std::string> paths = split(c.paths);
    const std::string expected = expectedBody(paths);
    for (const Drive& d : drives) EXPECT_TRUE(d.body() == expected) << d.body().substr(0, 300);
    for (const auto& [path, n] : counts) {
      const bool slow = std::find(c.marked.begin(), c.marked.end(), path) != c.marked.end();
      if (slow) {
        // A handful of shared calls, not one per report.
        EXPECT_LE(n, 3) << path;
      } else {
        EXPECT_EQ(n, kReports * std::count(paths.begin(), paths.end(), path)) << path;
      }
    }
    for (const std::string& m : c.marked) EXPECT_GE(counts.count(m), 1u) << m << " never measured";
  }
}

// A blocking call, as the service's statfs is: calls on a path that
// starts with "/slow" hold at `heldGate` while it is set; those made on a
// thread that runs the loop are counted by path.
orvane::testing::Gate* heldGate = nullptr;
std::map<std::string, int> heldOnLoop;
int heldStatfs(const char* path, blocking::StatfsFigures& out) {
  const blocking::BlockingCall call(path);
  if (std::string_view(path).starts_with("/slow") && heldGate != nullptr) {
    if (blocking::tBinding.slot != nullptr) {
      const std::lock_guard lock(callsMu);
      ++heldOnLoop[path];
    }
    heldGate->pass();
  }
  return countingStatfs(path, out);
}

TEST(StorageHandler, AHeldPathIsMetOnTheLoopOnceWhateverArrives) {
  // Nothing marked when the reports come, the file system holds every call
  // on one directory (three spellings of it): the first report meets the
  // first spelling on the loop and is relieved there; reports that arrive
  // while that call is held, before or after the watchdog has seen it,
  // wait in the pool for it and start no other call on the loop.
  const testing::ScopedEnv storagePaths("STORAGE_PATHS");
  storagePaths.set("/slow/m,/slow//m,/slow/./m,/b");
  {
    const std::lock_guard lock(callsMu);
    callCount.clear();
    heldOnLoop.clear();
  }
  orvane::testing::Gate gate;
  heldGate = &gate;
  Blocking b;
  // Opened on the way out as well, so that a failed step cannot hold the
  // loop's thread for ever.
  struct Opener {
    orvane::testing::Gate& gate;
    ~Opener() { gate.release(); }
  } opener{gate};
  const Reporting reporting = b.reporting(heldStatfs);
  constexpr int kWave = 20;
  std::deque<Drive> drives(3 * kWave);
  std::atomic<int> done{0};
  for (int i = 0; i < kWave; ++i) startReport(b.loop, reporting, drives[i], done);
  // The first call is held on the loop: a wave arrives before the watchdog
  // can have looked, one a little later.
  ASSERT_TRUE(gate.waitForWaiting(1));
  for (int i = kWave; i < 2 * kWave; ++i) startReport(b.loop, reporting, drives[i], done);
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * blocking::BlockingCalls::kTickMs));
  for (int i = 2 * kWave; i < 3 * kWave; ++i) startReport(b.loop, reporting, drives[i], done);
  ASSERT_TRUE(gate.waitForWaiting(2, std::chrono::seconds(5))) << gate.reached() << " calls held";  // the pool's call
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::map<std::string, int> onLoop;
  {
    const std::lock_guard lock(callsMu);
    onLoop = heldOnLoop;
  }
  gate.release();
  ASSERT_EQ(waitFor(done, 3 * kWave), 3 * kWave);
  heldGate = nullptr;
  const std::map<std::string, int> expected = {{"/slow/m", 1}};
  EXPECT_EQ(onLoop, expected) << "calls held on the loop's threads, by path";
  const std::string body = expectedBody(split("/slow/m,/slow//m,/slow/./m,/b"));
  for (const Drive& d : drives) EXPECT_TRUE(d.body() == body) << d.body().substr(0, 300);
}

// Takes 100 µs or more per call.
int sluggishStatfs(const char* path, blocking::StatfsFigures& out) {
  std::this_thread::sleep_for(std::chrono::microseconds(100));
  return countingStatfs(path, out);
}

// Hands itself back to the loop until `stop`, counting its turns: work
// that waits for the loop. `ended` once it has returned, so that the loop
// it hops onto is not let go with a turn still posted.
net::Task neighbour(net::EventLoop& loop, const std::atomic<bool>& stop, std::atomic<int>& turns,
                    std::atomic<int>& ended) {
  while (!stop.load()) {
    co_await loop.hop();
    turns.fetch_add(1);
  }
  ended = 1;
}

TEST(StorageHandler, ALongReportYieldsToTheLoopWhileOthersWait) {
  // Each call takes 100 µs or more, so a report of 200 paths runs for
  // 20 ms at least: with other work waiting it must give the loop back on
  // the way, and still give the same answer.
  std::string list;
  for (int i = 0; i < 200; ++i) list += (i == 0 ? "/p" : ",/p") + std::to_string(i);
  const testing::ScopedEnv storagePaths("STORAGE_PATHS");
  storagePaths.set(list);
  Blocking b;
  const Reporting reporting = b.reporting(sluggishStatfs);
  std::atomic<bool> stop{false};
  std::atomic<int> turns{0};
  std::atomic<int> ended{0};
  neighbour(b.loop, stop, turns, ended);
  ASSERT_GE(waitFor(turns, 1), 1);
  std::deque<Drive> drives(1);
  std::atomic<int> done{0};
  startReport(b.loop, reporting, drives.front(), done);
  ASSERT_EQ(waitFor(done, 1), 1);
  stop = true;
  ASSERT_EQ(waitFor(ended, 1), 1);
  EXPECT_GE(drives.front().parks, 2) << "a long report never let the loop go";
  EXPECT_TRUE(drives.front().body() == expectedBody(split(list))) << drives.front().body().substr(0, 300);
}

int quickFigures(const char* /*path*/, blocking::StatfsFigures& out) {
  out = {4096, 1000, 500};
  return 0;
}

TEST(StorageHandler, AReportThatAwaitsIsAlwaysAnsweredWhileMarksChange) {
  // Another thread marks and clears the path all the time, as calls that are
  // slow now and then do. A report that decides to wait must be told when
  // its wait is over, whatever the mark says a moment later.
  const testing::ScopedEnv storagePaths("STORAGE_PATHS");
  storagePaths.set("/flip,/flip");
  Blocking b;
  std::atomic<bool> flipping{true};
  std::thread flipper([&] {
    while (flipping.load()) {
      b.calls.marks.markSlow("/flip");
      b.calls.marks.markFast("/flip");
    }
  });
  const Reporting reporting = b.reporting(quickFigures);
  int awaited = 0;
  int unanswered = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (awaited < 5000 && unanswered == 0 && std::chrono::steady_clock::now() < deadline) {
    std::deque<Drive> drives(1);
    std::atomic<int> done{0};
    startReport(b.loop, reporting, drives.front(), done);
    if (waitFor(done, 1, std::chrono::seconds(10)) != 1) ++unanswered;
    awaited += drives.front().parks;
  }
  flipping = false;
  flipper.join();
  EXPECT_EQ(unanswered, 0) << "a report waited for calls nobody makes (" << awaited << " waits)";
  EXPECT_GT(awaited, 0);
}

}  // namespace
}  // namespace orvane::service
