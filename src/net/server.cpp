#include "net/server.h"

#include <sys/socket.h>

#include <cerrno>
#include <coroutine>
#include <ctime>
#include <functional>
#include <thread>

#include "blocking/thread.h"
#include "sys/errno_text.h"
#include "sys/stderr_log.h"

namespace orvane::net {
namespace {

constexpr int kAcceptBurst = 64;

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
// temporary, which it leaves in `error` before it stops the loop and sets
// `ended`. While posted work waits (long reports that take turns with the
// sockets), a turn of the loop takes a slice of it, so one connection per
// turn would leave a queue of new ones waiting many slices: then it
// accepts up to kAcceptBurst per event.
// co_await NoteFrame{slot}: puts the coroutine's frame address in `slot`
// and goes on without suspending.
struct NoteFrame {
  void*& slot;
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) const noexcept {
    slot = h.address();
    return false;
  }
  void await_resume() const noexcept {}
};

// The end of serving, on the loop's thread that found the error: the
// server's fatal-error function if it has one (it may not return), else
// the loop stops and wait() returns.
void endServing(ServeContext& ctx, const std::string& error, const std::function<void(const std::string&)>& fatal,
                std::atomic<bool>& ended) {
  if (fatal) fatal(error);
  ctx.loop.stop();
  ended.store(true, std::memory_order_release);
  ended.notify_all();
}

Task acceptLoop(ServeContext& ctx, const Listener& listener, sys::StderrLog& log, std::string& error,
                const std::function<void(const std::string&)>& fatal, std::atomic<bool>& ended) {
  co_await NoteFrame{ctx.acceptFrame};
  Watch listening(ctx.loop, listener.fd);
  int delayMs = 0;
  if (const std::error_code ec = listening.add(false)) {
    error = "accept tcp " + listener.localAddress + ": " + ec.message();
    endServing(ctx, error, fatal, ended);
    co_return;
  }
  bool levelTriggered = !listening.setLevelTriggered(true);
  int burst = 0;
  while (true) {
    const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    const int err = fd >= 0 ? 0 : errno;
    if (fd >= 0) {
      delayMs = 0;
      serveConnection(ctx, fd);
      if (!levelTriggered || (++burst < kAcceptBurst && ctx.loop.postedWaiting())) continue;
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
      const auto now = static_cast<long long>(std::time(nullptr));
      log.write(acceptErrorLine(text, delayMs, now), now);
      co_await sleepFor(ctx.loop, delayMs);
      continue;
    }
    burst = 0;
    co_await listening.readable();
  }
  endServing(ctx, error, fatal, ended);
}

}  // namespace

int acceptDelayMs(int previousMs) {
  if (previousMs == 0) return 5;
  return previousMs * 2 > 1000 ? 1000 : previousMs * 2;
}

std::string acceptErrorLine(std::string_view error, int delayMs, long long unixSeconds) {
  std::string line = sys::logStamp(unixSeconds);
  line += "http: Accept error: ";
  line += error;
  line += "; retrying in ";
  line += delayMs >= 1000 ? std::to_string(delayMs / 1000) + "s" : std::to_string(delayMs) + "ms";
  line += '\n';
  return line;
}

Server::Server(std::string address, http::Handler handler, EventLoop& loop)
    : address_(std::move(address)), handler_(std::move(handler)), ctx_{loop, handler_, nullptr, {}} {}

std::string Server::listenAndServe() {
  if (std::string error = start(); !error.empty()) return error;
  return wait();
}

std::string Server::start() {
  listener_ = openListener(address_, error_);
  if (listener_.fd < 0) return error_;
  // The loop runs on threads of its own, one at a time; the caller waits
  // for the end of serving, not for them.
  std::thread([this] {
    blocking::nameThread("orvane-loop");
    acceptLoop(ctx_, listener_, log_, error_, fatal_, ended_);
    ctx_.loop.run();
  }).detach();
  return {};
}

std::string Server::wait() {
  ended_.wait(false, std::memory_order_acquire);
  return error_;
}

}  // namespace orvane::net
