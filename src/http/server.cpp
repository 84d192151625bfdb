#include "http/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>

#include "http/connection.h"
#include "http/listen_address.h"
#include "http/runtime.h"
#include "sys/errno_text.h"

namespace orvane::http {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Descriptor = asio::posix::stream_descriptor;

constexpr std::size_t kReadSize = 65536;
constexpr auto kLingerTime = 1s;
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

// One accepted connection, served in a coroutine of its own. The socket is
// used directly (non-blocking recv and send) and registered with the event
// loop only when it has to wait, so a short exchange costs no more system
// calls than it must, and an idle connection holds no buffer.
class Session {
 public:
  Session(int fd, const Handler& handler) : fd_(fd), conn_(handler) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  ~Session() {
    if (desc_) {
      asio::error_code ignored;
      desc_->close(ignored);
    } else {
      ::close(fd_);
    }
  }

  asio::awaitable<void> run() {
    while (true) {
      ThreadBuffers* bufs = &threadBuffers();
      const ssize_t n = ::recv(fd_, bufs->input, kReadSize, 0);
      if (n == 0) co_return;  // the client closed
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return;
        if (!co_await waitFor(Descriptor::wait_read)) co_return;
        continue;
      }
      bufs->output.clear();
      const Connection::Next next =
          conn_.receive(std::string_view(bufs->input, static_cast<std::size_t>(n)), bufs->output);
      if (!bufs->output.empty() && !co_await send(bufs->output)) co_return;
      if (next == Connection::Next::Close) co_return;
      if (next == Connection::Next::CloseLinger) {
        co_await linger();
        co_return;
      }
      // A short read drained the socket: wait for readiness rather than
      // spend a system call to learn that nothing more is there.
      if (static_cast<std::size_t>(n) < kReadSize && !co_await waitFor(Descriptor::wait_read)) {
        co_return;
      }
    }
  }

 private:
  asio::awaitable<bool> waitFor(Descriptor::wait_type what) {
    if (!desc_) desc_.emplace(co_await asio::this_coro::executor, fd_);
    asio::error_code ec;
    co_await desc_->async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // `data` is a thread's buffer: whatever the socket does not take at once
  // moves to the session before it waits.
  asio::awaitable<bool> send(const std::string& data) {
    const long sent = sendSome(fd_, data);
    if (sent < 0) co_return false;
    if (static_cast<std::size_t>(sent) == data.size()) co_return true;
    std::string rest = data.substr(static_cast<std::size_t>(sent));
    std::size_t done = 0;
    while (done < rest.size()) {
      if (!co_await waitFor(Descriptor::wait_write)) co_return false;
      const long more = sendSome(fd_, std::string_view(rest).substr(done));
      if (more < 0) co_return false;
      done += static_cast<std::size_t>(more);
    }
    co_return true;
  }

  // Closing a socket with unread input makes the kernel reset the
  // connection, which can destroy the answer before the client reads it.
  // Stop sending, then read and drop what the client still sends, for a
  // bounded time and amount.
  asio::awaitable<void> linger() {
    ::shutdown(fd_, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
    std::size_t dropped = 0;
    while (dropped < kLingerBytes) {
      ThreadBuffers* bufs = &threadBuffers();
      const ssize_t n = ::recv(fd_, bufs->input, kReadSize, 0);
      if (n == 0) co_return;
      if (n > 0) {
        dropped += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return;
      if (std::chrono::steady_clock::now() >= deadline) co_return;
      if (!desc_) desc_.emplace(co_await asio::this_coro::executor, fd_);
      asio::steady_timer timer(desc_->get_executor(), deadline);
      asio::error_code ec;
      const auto which = co_await (desc_->async_wait(Descriptor::wait_read,
                                                     asio::redirect_error(asio::use_awaitable, ec)) ||
                                   timer.async_wait(asio::use_awaitable));
      if (which.index() == 1 || ec) co_return;
    }
  }

  int fd_;
  Connection conn_;
  std::optional<Descriptor> desc_;
};

asio::awaitable<void> serveConnection(int fd, const Handler& handler) {
  Session session(fd, handler);
  co_await session.run();
}

bool isTemporary(int err) {
  return err == EMFILE || err == ENFILE || err == EINTR || err == EAGAIN || err == ETIMEDOUT;
}

asio::awaitable<void> acceptLoop(asio::io_context& io, Listener listener, const Handler& handler,
                                 std::string& error) {
  Descriptor desc(io, listener.fd);
  asio::steady_timer timer(io);
  int delayMs = 0;
  while (true) {
    const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      delayMs = 0;
      asio::co_spawn(io, serveConnection(fd, handler), asio::detached);
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      asio::error_code ec;
      co_await desc.async_wait(Descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // A connection that was reset while it waited in the queue is gone;
    // nothing to report.
    if (err == ECONNABORTED) continue;
    const std::string text =
        "accept tcp " + listener.localAddress + ": accept4: " + sys::errnoText(err);
    if (isTemporary(err)) {
      delayMs = acceptDelayMs(delayMs);
      const std::string line = acceptErrorLine(text, delayMs, static_cast<long long>(std::time(nullptr)));
      [[maybe_unused]] const ssize_t w = ::write(STDERR_FILENO, line.data(), line.size());
      timer.expires_after(std::chrono::milliseconds(delayMs));
      asio::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    error = text;
    io.stop();
    co_return;
  }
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
  asio::co_spawn(io, acceptLoop(io, listener, handler_, error), asio::detached);
  runLoop(io);
  return error;
}

}  // namespace orvane::http
