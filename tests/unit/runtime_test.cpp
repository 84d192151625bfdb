// The event loop keeps serving while its only thread is held in a blocking
// call, and gives the extra threads back once the call returns.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>

#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "sys/blocking.h"

namespace {

using namespace std::chrono_literals;

// Where the "/block" handlers park until the test lets them go. mu guards both open and waiting.
// open is never set back to false, so a "/block" request that comes after the release passes
// straight through.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
};

Gate gate;

// Counts this process's threads from its task directory, which has one entry per thread; the name
// test drops "." and "..". Returns 0 if the directory cannot be opened.
int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Returns a connected loopback socket that the caller must close, or -1 if the connection fails.
// The ten-second receive timeout turns an answer that never comes into a failed recv, so the
// reading loops end instead of hanging the test.
int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends one request and reads until the answer's body "done" arrives or the
// connection closes; returns what came.
std::string ask(int fd, const std::string& path) {
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return {};
  std::string got;
  char buf[4096];
  while (got.find("done") == std::string::npos) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

void handler(orvane::http::Response& w, const orvane::http::Request& r) {
  if (r.path == "/block") {
    // Declared before the lock, so the mark covers waiting for the mutex as well as for the gate,
    // and ends only after the lock is released.
    orvane::sys::BlockingCall mark;
    std::unique_lock lock(gate.mu);
    ++gate.waiting;
    gate.cv.notify_all();
    gate.cv.wait(lock, [] { return gate.open; });
  }
  w.write("done");
}

// Binding with port 0, left by the zeroed address, makes the kernel choose a port, which
// getsockname then reads back.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check, for a condition that came true during the final sleep.
  return pred();
}

TEST(Runtime, BlockedCallsHoldOnlyTheirOwnRequests) {
  const int port = freePort();
  // port is captured by value because the detached thread may go on serving after this test body
  // has returned.
  std::thread([port] {
    orvane::http::Server server("127.0.0.1:" + std::to_string(port), handler);
    server.listenAndServe();
  }).detach();
  int probe = -1;
  ASSERT_TRUE(eventually([&] { return (probe = connectTo(port)) >= 0; }));
  EXPECT_NE(ask(probe, "/fast").find("done"), std::string::npos);
  ASSERT_TRUE(eventually([] { return orvane::sys::blockingState().inProgress == 0; }));
  const int baseline = threadCount();

  // Several requests stuck in a blocking call, each on its own connection.
  constexpr int kStuck = 8;
  int stuck[kStuck];
  for (int& fd : stuck) {
    fd = connectTo(port);
    ASSERT_GE(fd, 0);
    const std::string req = "GET /block HTTP/1.1\r\nHost: t\r\n\r\n";
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }
  // The wait inside each handler releases the mutex, so all eight can be parked at once and this
  // check can take the lock.
  ASSERT_TRUE(eventually([] {
    std::lock_guard lock(gate.mu);
    return gate.waiting == kStuck;
  })) << "the loop did not reach every blocked request";

  // Still served: an existing connection and a new one.
  EXPECT_NE(ask(probe, "/fast").find("done"), std::string::npos);
  const int fresh = connectTo(port);
  ASSERT_GE(fresh, 0);
  EXPECT_NE(ask(fresh, "/fast").find("done"), std::string::npos);
  EXPECT_GT(threadCount(), baseline);

  {
    // open changes under the mutex so that no handler can miss the wake-up between testing it and
    // going to sleep.
    std::lock_guard lock(gate.mu);
    gate.open = true;
  }
  gate.cv.notify_all();
  char buf[4096];
  for (const int fd : stuck) {
    std::string got;
    while (got.find("done") == std::string::npos) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos);
    close(fd);
  }
  // The extra threads leave once nothing blocks any more.
  EXPECT_TRUE(eventually([&] { return threadCount() == baseline; }))
      << "threads: " << threadCount() << ", before: " << baseline;
  close(fresh);
  close(probe);
}

}  // namespace
