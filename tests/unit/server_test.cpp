// The server with the service's handler, in process: a file system whose
// statfs hangs holds only the requests that measure it, with a few threads
// and calls whatever their number; and serving ends at once on a fatal
// accept error, whatever is held.

#include "net/server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "blocking/blocking_calls.h"
#include "blocking/call.h"
#include "blocking/pool.h"
#include "gate.h"
#include "loopback.h"
#include "net/event_loop.h"
#include "scoped_env.h"
#include "service/service.h"

namespace orvane::net {
namespace {

using namespace std::chrono_literals;
using testing::connectTo;
using testing::exchange;
using testing::Gate;
using testing::settleThreads;
using testing::threadCount;

const std::string kStorage = "GET /storage HTTP/1.1\r\nHost: t\r\n\r\n";
const std::string kHealth = "GET /health HTTP/1.1\r\nHost: t\r\n\r\n";

// "/held" answers once the gate of the test whose server makes the call
// opens (a server of an earlier test, kept alive, may still make calls);
// "/" at once. Both are file systems of 1000 blocks of 4 KiB with 250
// available. Marked as blocking calls, as the real one is. The table
// lives as long as the process: pool threads of kept servers may still
// look it up while static objects are destroyed at exit.
std::mutex& gatesMu = *new std::mutex;
std::map<const blocking::BlockingCalls*, Gate*>& gates = *new std::map<const blocking::BlockingCalls*, Gate*>;
int fakeStatfs(const char* path, blocking::StatfsFigures& out) {
  const blocking::BlockingCall call(path);
  if (std::strcmp(path, "/held") == 0) {
    Gate* gate = nullptr;
    {
      const std::lock_guard lock(gatesMu);
      gate = gates[blocking::tBinding.calls];
    }
    if (gate != nullptr) gate->pass();
  }
  out = {4096, 1000, 250};
  return 0;
}

// The descriptor of the socket that listens on `port` in this process.
int listeningSocket(int port) {
  int found = -1;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(d)) {
      const int fd = std::atoi(e->d_name);
      int listening = 0;
      socklen_t len = sizeof listening;
      sockaddr_storage a{};
      socklen_t alen = sizeof a;
      if (e->d_name[0] == '.' || getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening ||
          getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0 || a.ss_family != AF_INET) {
        continue;
      }
      if (ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port) == port) found = fd;
    }
    closedir(d);
  }
  return found;
}

std::vector<std::shared_ptr<void>>& kept() {
  static auto* objects = new std::vector<std::shared_ptr<void>>;
  return *objects;
}

template <class T>
T& keep(std::shared_ptr<T> object) {
  kept().push_back(object);
  return *object;
}

// A server on a free loopback port with the service's handler, reporting
// "/held,/". Serving ends when the test shuts the listening socket down,
// which makes accept fail for good.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Not known to be slow yet: the first request measures it on the loop.
    paths.set("/held,/");
    const int fd = testing::listenLoopback(port);
    ASSERT_GE(fd, 0);
    ::close(fd);
    calls = std::make_shared<blocking::BlockingCalls>();
    {
      const std::lock_guard lock(gatesMu);
      gates[calls.get()] = &gate;
    }
    loop = std::make_unique<EventLoop>(*calls);
    pool = std::make_unique<blocking::Pool>(*calls);
    server = std::make_unique<Server>("127.0.0.1:" + std::to_string(port),
                                      service::makeHandler({*loop, *pool, fakeStatfs}), *loop);
    served = std::async(std::launch::async, [this] { return server->listenAndServe(); });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((probe = connectTo(port)) < 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(probe, 0);
  }

  void TearDown() override {
    gate.release();
    if (served.valid()) {
      endServing();
      served.wait();
    }
    // As main does, the loop, the pool and the server are kept for the
    // process's life: connections still waiting hold their frames there.
    kept().push_back(std::move(server));
    kept().push_back(std::move(pool));
    kept().push_back(std::move(loop));
    kept().push_back(std::move(calls));
    for (const int fd : open) ::close(fd);
    if (probe >= 0) ::close(probe);
  }

  void endServing() { ::shutdown(listeningSocket(port), SHUT_RDWR); }

  // Sends `count` report requests, each on a connection of its own.
  void sendReports(int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = connectTo(port);
      ASSERT_GE(fd, 0);
      open.push_back(fd);
      ASSERT_EQ(::send(fd, kStorage.data(), kStorage.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kStorage.size()));
    }
  }

  // Kept too: a relieved thread may still be on its way out of the gate.
  Gate& gate = keep(std::make_shared<Gate>());
  const testing::ScopedEnv paths{"STORAGE_PATHS"};
  int port = 0;
  int probe = -1;
  std::vector<int> open;
  std::shared_ptr<blocking::BlockingCalls> calls;
  std::unique_ptr<EventLoop> loop;
  std::unique_ptr<blocking::Pool> pool;
  std::unique_ptr<Server> server;
  std::future<std::string> served;
};

TEST_F(ServerTest, AHeldFileSystemHoldsOnlyItsRequestsWithAFewThreadsAndCalls) {
  EXPECT_NE(exchange(probe, kHealth, "OK").find("200 OK"), std::string::npos);
  const int baseline = threadCount();

  // The first request holds a loop thread until the watchdog relieves it;
  // the others wait for the pool's calls.
  constexpr int kStuck = 50;
  sendReports(kStuck);
  ASSERT_TRUE(gate.waitForWaiting(1));

  // Still served: an existing connection and a new one.
  EXPECT_NE(exchange(probe, kHealth, "OK").find("200 OK"), std::string::npos);
  const int fresh = connectTo(port);
  ASSERT_GE(fresh, 0);
  open.push_back(fresh);
  EXPECT_NE(exchange(fresh, kHealth, "OK").find("200 OK"), std::string::npos);

  // Calls: the one on the loop and at most kCallsPerPath in the pool. Threads:
  // those calls', and one that took the loop over.
  const int calls = static_cast<int>(1 + blocking::Pool::kCallsPerPath);
  std::this_thread::sleep_for(50ms);  // room for calls that should not come
  EXPECT_LE(gate.reached(), calls);
  EXPECT_LE(threadCount(), baseline + calls);

  gate.release();
  for (std::size_t i = 0; i < kStuck; ++i) {
    const std::string answer = exchange(open[i], "", "]\n");
    EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << "request " << i;
    EXPECT_NE(answer.find("[{\"path\":\"/held\",\"totalBytes\":4096000,"), std::string::npos) << answer;
    EXPECT_NE(answer.find("},{\"path\":\"/\",\"totalBytes\":4096000,"), std::string::npos) << answer;
  }
  // The extra threads leave once nothing blocks any more.
  EXPECT_LE(settleThreads(baseline), baseline);
}

// Descriptors open in this process now.
int openDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST_F(ServerTest, AReportWhoseClientHasGoneIsDroppedAndItsSocketClosedAtOnce) {
  constexpr int kParked = 40;
  // Once the probe's connection is surely accepted.
  EXPECT_NE(exchange(probe, kHealth, "OK").find("200 OK"), std::string::npos);
  const int before = openDescriptors();
  // One report holds a loop thread in the call; the others park.
  sendReports(1 + kParked);
  ASSERT_TRUE(gate.waitForWaiting(2)) << "the pool made no call for the parked reports";
  EXPECT_NE(exchange(probe, kHealth, "OK").find("200 OK"), std::string::npos);
  // The clients of the parked reports give up: closed, or reset (a close
  // with unread data).
  for (std::size_t i = 1; i < open.size(); ++i) {
    if (i % 2 == 0) {
      const linger reset{1, 0};
      ::setsockopt(open[i], SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(open[i]);
  }
  open.resize(1);
  // Their sockets are closed while the call is still held: of the
  // connections made (both ends in this process), one is left.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (openDescriptors() > before + 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LE(openDescriptors(), before + 2) << "parked reports kept the sockets of clients that left";
  // The one still connected is answered once the file system answers.
  gate.release();
  EXPECT_NE(exchange(open[0], "", "]\n").find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST_F(ServerTest, ServingEndsAtOnceWhateverIsHeld) {
  // Held: a relieved loop thread and the pool's calls.
  sendReports(3);
  ASSERT_TRUE(gate.waitForWaiting(1));
  endServing();
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready) << "serving did not end while a call was held";
  EXPECT_EQ(served.get(), "accept tcp 127.0.0.1:" + std::to_string(port) + ": accept4: invalid argument");
}

}  // namespace
}  // namespace orvane::net
