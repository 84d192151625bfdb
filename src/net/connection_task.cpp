#include "net/connection_task.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "http/connection.h"

namespace orvane::net {
namespace {

constexpr std::size_t kReadSize = 65536;
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr int kLingerPollMs = 20;
constexpr std::size_t kLingerBytes = 4u << 20;

// A read buffer and an answer buffer per thread of the loop: connections
// hold no buffer while they wait. Allocated on a thread's first use, so
// threads that never serve a connection don't carry them.
struct ThreadBuffers {
  std::unique_ptr<char[]> input{new char[kReadSize]};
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

// What a parked answer's wake (http/parked.h) does: completes the
// connection's readable() wait, which it waits in meanwhile so that a
// client that goes away is seen at once.
struct ParkedWait {
  Watch& socket;
  bool woken = false;
  static void wake(void* arg) {
    auto* self = static_cast<ParkedWait*>(arg);
    self->woken = true;
    self->socket.wakeReader();
  }
};

// Links a task into the live list for as long as it exists.
struct LiveEntry {
  LiveLink link;
  explicit LiveEntry(LiveLink& head) {
    link.prev = &head;
    link.next = head.next;
    if (head.next != nullptr) head.next->prev = &link;
    head.next = &link;
  }
  ~LiveEntry() {
    link.prev->next = link.next;
    if (link.next != nullptr) link.next->prev = link.prev;
  }
  LiveEntry(const LiveEntry&) = delete;
  LiveEntry& operator=(const LiveEntry&) = delete;
};

}  // namespace

// The socket is used directly (non-blocking recvmsg and send) and stays in
// the epoll set edge-triggered for its whole life, so an exchange costs few
// system calls: accept4, epoll_ctl, recvmsg, send and close for a
// one-request connection; on a keep-alive connection one recvmsg and one
// send per request, or per batch of pipelined requests (TCP_INQ tells when
// the socket is drained, so no read has to report EAGAIN). The coroutine is
// one flat frame that holds no buffer while it waits, so an idle connection
// costs a few hundred bytes.
Task serveConnection(ServeContext& ctx, int fd) {
  const LiveEntry entry(ctx.live);
  http::Connection conn(ctx.handler);
  Watch socket(ctx.loop, fd);
  std::string unsent;
  // A connection is accepted as soon as its handshake completes, usually
  // before the client has sent anything: wait for the request rather than
  // spend a read to learn that it is not there yet.
  bool open = !socket.add();
  if (open) co_await socket.readable();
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
      const ssize_t n = readSome(fd, bufs->input.get(), kReadSize, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        open = false;  // the client closed, or the connection broke
        break;
      }
      bufs->output.clear();
      http::Connection::Next next =
          conn.receive(std::string_view(bufs->input.get(), static_cast<std::size_t>(n)), bufs->output);
      bool broken = false;
      while (true) {
        const long sent = sendSome(fd, bufs->output);
        broken = sent < 0;
        // The thread's buffer cannot be kept across a wait: what the socket
        // did not take moves to the connection.
        if (!broken && static_cast<std::size_t>(sent) < bufs->output.size()) {
          unsent.assign(bufs->output, static_cast<std::size_t>(sent));
        }
        // A blocking call in the handler may have held this thread so long
        // that another took the loop over.
        co_await ctx.loop.onLoop();
        while (!unsent.empty() && !broken) {
          co_await socket.writable();
          const long more = sendSome(fd, unsent);
          broken = more < 0;
          if (!broken) unsent.erase(0, static_cast<std::size_t>(more));
        }
        std::string().swap(unsent);
        if (broken || next != http::Connection::Next::Await) break;
        // The answer is parked (a report waiting for blocking calls): the
        // loop serves others meanwhile. A client that closes its side or
        // resets the connection has gone: its answer is dropped and the
        // socket closed at once. Bytes it sends meanwhile wait.
        ParkedWait parked{socket};
        conn.startWait({&ParkedWait::wake, &parked});
        while (!parked.woken && !socket.hungUp()) co_await socket.readable();
        if (!parked.woken) {
          conn.dropWait();
          broken = true;
          break;
        }
        bufs = &threadBuffers();
        bufs->output.clear();
        next = conn.resume(bufs->output);
      }
      if (broken || next != http::Connection::Next::Read) {
        linger = !broken && next == http::Connection::Next::CloseLinger;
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
    if (open) co_await socket.readable();
  }

  if (linger) {
    // Closing a socket with unread input makes the kernel reset the
    // connection, which can destroy the answer before the client reads it.
    // Stop sending, then read and drop what the client still sends, for a
    // bounded time and amount. Rare, so it simply polls.
    ::shutdown(fd, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
    std::size_t dropped = 0;
    while (dropped < kLingerBytes && std::chrono::steady_clock::now() < deadline) {
      ThreadBuffers* bufs = &threadBuffers();
      const ssize_t n = ::recv(fd, bufs->input.get(), kReadSize, 0);
      if (n == 0) break;
      if (n > 0) {
        dropped += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      co_await sleepFor(ctx.loop, kLingerPollMs);
    }
  }
  ::close(fd);
}

}  // namespace orvane::net
