#include "http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "http/connection.h"
#include "http/detached.h"
#include "http/readiness.h"
#include "http/listen_address.h"
#include "http/runtime.h"
#include "sys/errno_text.h"

namespace orvane::http {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReadSize = 65536;
constexpr auto kLingerTime = 1s;
constexpr auto kLingerPoll = 20ms;
constexpr std::size_t kLingerBytes = 4u << 20;

struct ThreadBuffers {
  char input[kReadSize];
  std::string output;
};

// Coroutines may resume on another thread of the loop, so the buffers are
// looked up afresh after every suspension, never kept across one.
[[gnu::noinline]] ThreadBuffers& threadBuffers() {
  thread_local ThreadBuffers buffers;
  return buffers;
}

// Sends as much as the socket takes now; returns the count, or -1 when the
// connection is broken.
long sendSome(int fd, std::string_view data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return -1;
    }
  }
  return static_cast<long>(sent);
}

// Reads what the socket has, up to `size` bytes. `left` is what the kernel
// says remains to read afterwards (non-zero also when the peer has closed
// its side, so that the end of the stream gets read), or -1 when the socket
// does not say (TCP_INQ is off).
ssize_t readSome(int fd, char* data, std::size_t size, int& left) {
  iovec iov{data, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, 0);
  left = -1;
  if (n > 0) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        std::memcpy(&left, CMSG_DATA(c), sizeof left);
      }
    }
  }
  return n;
}

// Whether TCP_INQ may be asked for on a connection; cleared for good once
// the kernel refuses it, so that an old kernel costs one refusal, not one
// per connection.
std::atomic<bool> inqAvailable{true};

using Executor = asio::io_context::executor_type;

using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;

// One accepted connection, served in a coroutine of its own. The socket is
// used directly (non-blocking recv and send) and waited on through the
// reactor without re-arming, so an exchange costs few system calls: accept4,
// epoll_ctl, recvmsg, send and close for a one-request connection; on a
// keep-alive connection one recvmsg and one send per request, or per batch
// of pipelined requests (TCP_INQ tells when the socket is drained, so no
// read has to report EAGAIN). The coroutine is
// one flat frame that holds no buffer while it waits, so an idle connection
// costs a few hundred bytes. It starts inline in the accept loop and
// suspends at once in its first wait, so whatever a handler does later
// never holds the accept loop.
Detached serveConnection(Executor ex, Reactor& reactor, int fd, const Handler& handler) {
  Connection conn(handler);
  Readiness socket(reactor, fd);
  std::string unsent;
  // A connection is accepted as soon as its handshake completes, usually
  // before the client has sent anything: wait for the request rather than
  // spend a read to learn that it is not there yet.
  bool open = !co_await socket.arm(ex);
  bool linger = false;
  bool inqAsked = false;
  while (open) {
    // An edge-triggered socket is read until it is known to be drained:
    // until the kernel says nothing is left, or else until a read reports
    // EAGAIN. A short read alone proves nothing: the end of the stream may
    // still wait behind the data, its edge spent together with the data's.
    while (open) {
      ThreadBuffers* bufs = &threadBuffers();
      int left = -1;
      const ssize_t n = readSome(fd, bufs->input, kReadSize, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        open = false;  // the client closed, or the connection broke
        break;
      }
      bufs->output.clear();
      const Connection::Next next =
          conn.receive(std::string_view(bufs->input, static_cast<std::size_t>(n)), bufs->output);
      const long sent = sendSome(fd, bufs->output);
      // The thread's buffer cannot be kept across a wait: what the socket
      // did not take moves to the connection.
      if (sent >= 0 && static_cast<std::size_t>(sent) < bufs->output.size()) {
        unsent.assign(bufs->output, static_cast<std::size_t>(sent));
      }
      bool broken = sent < 0;
      while (!unsent.empty() && !broken) {
        const long more = co_await socket.writable() ? -1 : sendSome(fd, unsent);
        broken = more < 0;
        if (!broken) unsent.erase(0, static_cast<std::size_t>(more));
      }
      std::string().swap(unsent);
      if (broken || next != Connection::Next::Read) {
        linger = !broken && next == Connection::Next::CloseLinger;
        open = false;
      } else if (left == 0) {
        break;  // drained; the next edge brings whatever comes
      } else if (left < 0 && !inqAsked && inqAvailable.load(std::memory_order_relaxed)) {
        // Kept alive without TCP_INQ: ask once, so that later reads say
        // what is left.
        inqAsked = true;
        const int on = 1;
        if (::setsockopt(fd, IPPROTO_TCP, TCP_INQ, &on, sizeof on) != 0) {
          inqAvailable.store(false, std::memory_order_relaxed);
        }
      }
    }
    if (open && co_await socket.readable()) break;
  }

  if (linger) {
    // Closing a socket with unread input makes the kernel reset the
    // connection, which can destroy the answer before the client reads it.
    // Stop sending, then read and drop what the client still sends, for a
    // bounded time and amount. Rare, so it simply polls.
    ::shutdown(fd, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
    const auto timer = std::make_unique<Timer>(ex);
    std::size_t dropped = 0;
    while (dropped < kLingerBytes && std::chrono::steady_clock::now() < deadline) {
      ThreadBuffers* bufs = &threadBuffers();
      const ssize_t n = ::recv(fd, bufs->input, kReadSize, 0);
      if (n == 0) break;
      if (n > 0) {
        dropped += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      timer->expires_after(kLingerPoll);
      co_await TimerWait<Timer>{*timer};
    }
  }
}

bool isTemporary(int err) {
  return err == EMFILE || err == ENFILE || err == EINTR || err == EAGAIN || err == ETIMEDOUT;
}

// The accept loop. The listening socket is level-triggered while the loop
// waits on it, so it accepts one connection per event and learns from the
// next event whether more are queued, instead of calling accept4 until it
// reports EAGAIN. During an accept error's back-off the socket is switched
// back to edge-triggered, or the loop would see the pending connection over
// and over while nobody accepts it; after the back-off it accepts until
// EAGAIN before it waits again. Ends only with a failure that is not
// temporary, which it leaves in `error` before it stops the loop.
Detached acceptLoop(asio::io_context& io, Listener listener, const Handler& handler, std::string& error) {
  const Executor ex = io.get_executor();
  co_await StartOn<Executor>{ex};
  Reactor& reactor = reactorOf(io);
  Readiness listening(reactor, listener.fd);
  Timer timer(ex);
  int delayMs = 0;
  if (const std::error_code ec = listening.registerOnce()) {
    error = "accept tcp " + listener.localAddress + ": " + ec.message();
    io.stop();
    co_return;
  }
  bool levelTriggered = !listening.setLevelTriggered(true);
  while (true) {
    const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    const int err = fd >= 0 ? 0 : errno;
    if (fd >= 0) {
      delayMs = 0;
      serveConnection(ex, reactor, fd, handler);
      if (!levelTriggered) continue;
    } else if (err == ECONNABORTED) {
      // A connection that was reset while it waited in the queue is gone;
      // nothing to report.
      continue;
    } else if (err == EAGAIN || err == EWOULDBLOCK) {
      // Drained; back to level-triggered if a back-off had switched it off.
      if (!levelTriggered) levelTriggered = !listening.setLevelTriggered(true);
    } else {
      const std::string text = "accept tcp " + listener.localAddress + ": accept4: " + sys::errnoText(err);
      if (!isTemporary(err)) {
        error = text;
        break;
      }
      if (levelTriggered) levelTriggered = static_cast<bool>(listening.setLevelTriggered(false));
      delayMs = acceptDelayMs(delayMs);
      const std::string line = acceptErrorLine(text, delayMs, static_cast<long long>(std::time(nullptr)));
      [[maybe_unused]] const ssize_t w = ::write(STDERR_FILENO, line.data(), line.size());
      timer.expires_after(std::chrono::milliseconds(delayMs));
      co_await TimerWait<Timer>{timer};
      continue;
    }
    if (const std::error_code ec = co_await listening.readable()) {
      error = "accept tcp " + listener.localAddress + ": " + ec.message();
      break;
    }
  }
  io.stop();
}

}  // namespace

int acceptDelayMs(int previousMs) {
  if (previousMs == 0) return 5;
  return previousMs * 2 > 1000 ? 1000 : previousMs * 2;
}

std::string acceptErrorLine(std::string_view error, int delayMs, long long unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line(stamp);
  line += " http: Accept error: ";
  line += error;
  line += "; retrying in ";
  line += delayMs >= 1000 ? std::to_string(delayMs / 1000) + "s" : std::to_string(delayMs) + "ms";
  line += '\n';
  return line;
}

Server::Server(std::string address, Handler handler)
    : address_(std::move(address)), handler_(std::move(handler)) {}

std::string Server::listenAndServe() {
  std::string error;
  const Listener listener = openListener(address_, error);
  if (listener.fd < 0) return error;
  asio::io_context io;
  acceptLoop(io, listener, handler_, error);
  runLoop(io);
  return error;
}

}  // namespace orvane::http
