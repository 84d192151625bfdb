#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "http/handler.h"
#include "net/connection_task.h"
#include "net/event_loop.h"
#include "net/listener.h"
#include "sys/stderr_log.h"

namespace orvane::net {

// An HTTP/1.0 and HTTP/1.1 server over plain TCP with one handler, served on
// `loop`. The server and the loop must outlive every thread that ran the
// loop: one relieved while stuck in a blocking call finishes its request
// whenever the call returns, even after serving has ended.
class Server {
 public:
  Server(std::string address, http::Handler handler, EventLoop& loop);

  // Opens the listening socket, then accepts and serves connections. Returns
  // only with the text of the error that ends serving, and at once: it waits
  // for no thread that may be stuck in a blocking call. The same as start()
  // and then, if it listens, wait().
  std::string listenAndServe();

  // Opens the listening socket and starts serving on a thread of its own.
  // Returns the error's text when it cannot listen, else nothing.
  std::string start();
  // The listening socket, once start() has opened it.
  [[nodiscard]] int listeningFd() const { return listener_.fd; }
  // Waits for the end of serving and returns the error that ended it.
  std::string wait();
  // Set before start(): called with the error that ends serving, on the
  // loop's thread that found it (a thread that runs, whatever others are
  // stuck in), before the loop stops; it may end the process.
  void onFatalError(std::function<void(const std::string&)> fatal) { fatal_ = std::move(fatal); }

 private:
  std::string address_;
  http::Handler handler_;
  ServeContext ctx_;
  Listener listener_;
  std::string error_;
  std::function<void(const std::string&)> fatal_;
  std::atomic<bool> ended_{false};
  // Made with the server, before serving can use up the descriptors.
  sys::StderrLog log_;
};

// The accept back-off: 5 ms doubling up to 1 s.
int acceptDelayMs(int previousMs);
// "2026/12/14 05:06:07 http: Accept error: <error>; retrying in 5ms\n"
std::string acceptErrorLine(std::string_view error, int delayMs, long long unixSeconds);

}  // namespace orvane::net
