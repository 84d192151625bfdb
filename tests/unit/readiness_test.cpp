// Waiting for sockets through the event loop's reactor: a new socket's first
// wait must complete for data or an end of stream that came before or after
// its registration, with several loop threads taking the events; a
// level-triggered listener must be reported again while connections are
// still queued.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "http/detached.h"
#include "http/readiness.h"

namespace {

using namespace std::chrono_literals;
using orvane::http::Detached;
using orvane::http::Reactor;
using orvane::http::Readiness;
using orvane::http::StartOn;
using Executor = asio::io_context::executor_type;

// A loop run by several threads, stopped and joined on destruction.
struct Loop {
  asio::io_context io;
  asio::executor_work_guard<Executor> guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  explicit Loop(int n) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Loop() {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  Reactor& reactor() { return orvane::http::reactorOf(io); }
};

// Waits (bounded) until `done` reaches `want`; returns the last count seen.
int waitFor(const std::atomic<int>& done, int want, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (done.load() < want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  return done.load();
}

// Arms the socket and reads what is there once it is readable; counts a
// success when it got `expect` (an empty `expect` means end of stream).
Detached readFirst(Executor ex, Reactor& reactor, int fd, char expect, std::atomic<int>& ok,
                   std::atomic<int>& finished) {
  co_await StartOn<Executor>{ex};
  Readiness socket(reactor, fd);
  const std::error_code ec = co_await socket.arm(ex);
  char c = 0;
  const ssize_t n = ec ? -1 : ::recv(fd, &c, 1, 0);
  if ((expect == 0 && n == 0) || (n == 1 && c == expect)) ok.fetch_add(1);
  finished.fetch_add(1);
}

TEST(Readiness, FirstWaitSeesDataFromBeforeDuringAndAfterRegistering) {
  constexpr int kSockets = 3000;
  Loop loop(4);
  std::atomic<int> ok{0};
  std::atomic<int> finished{0};
  std::vector<int> peers;
  for (int i = 0; i < kSockets; ++i) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    // A third of the sockets have their data before the wait starts; the
    // others get data, or an end of stream, while the loop threads race to
    // register and wait.
    const int kind = i % 3;
    const char byte = static_cast<char>('a' + i % 26);
    if (kind == 0) ASSERT_EQ(::send(sv[1], &byte, 1, MSG_NOSIGNAL), 1);
    readFirst(loop.io.get_executor(), loop.reactor(), sv[0], kind == 2 ? 0 : byte, ok, finished);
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
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts one connection per completed wait until `want` are accepted or a
// wait fails.
Detached acceptOnePerWait(Executor ex, Readiness& listening, int fd, int want, std::atomic<int>& accepted) {
  co_await StartOn<Executor>{ex};
  while (accepted.load() < want) {
    if (co_await listening.readable()) co_return;
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      ::close(c);
      accepted.fetch_add(1);
    }
  }
}

TEST(Readiness, LevelTriggeredListenerIsReportedWhileConnectionsWait) {
  Loop loop(1);
  int port = 0;
  const int fd = listenLoopback(port);
  ASSERT_GE(fd, 0);
  Readiness listening(loop.reactor(), fd);
  ASSERT_FALSE(listening.registerOnce());
  ASSERT_FALSE(listening.setLevelTriggered(true));

  // Three connections are queued before anyone waits; each wait accepts
  // only one. Edge-triggered, the first accept would use up the only edge
  // and the later waits would hang.
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(connectTo(port));
  for (int c : clients) ASSERT_GE(c, 0);
  std::atomic<int> accepted{0};
  acceptOnePerWait(loop.io.get_executor(), listening, fd, 3, accepted);
  EXPECT_EQ(waitFor(accepted, 3, 10s), 3);

  // Back to edge-triggered, the registration still works: a new arrival
  // completes a wait.
  ASSERT_FALSE(listening.setLevelTriggered(false));
  for (int c : clients) ::close(c);
  clients.clear();
  clients.push_back(connectTo(port));
  acceptOnePerWait(loop.io.get_executor(), listening, fd, 4, accepted);
  EXPECT_EQ(waitFor(accepted, 4, 10s), 4);
  for (int c : clients) ::close(c);
  // Leave the loop's threads before the listener's registration goes.
  asio::post(loop.io, [&listening] { listening.close(); });
  std::atomic<int> closedSeen{0};
  asio::post(loop.io, [&closedSeen] { closedSeen.fetch_add(1); });
  EXPECT_EQ(waitFor(closedSeen, 1, 10s), 1);
}

}  // namespace
