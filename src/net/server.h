#pragma once

#include <atomic>
#include <string>

#include "http/handler.h"
#include "net/connection_task.h"
#include "net/event_loop.h"
#include "net/listener.h"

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
  // for no thread that may be stuck in a blocking call.
  std::string listenAndServe();

 private:
  std::string address_;
  http::Handler handler_;
  ServeContext ctx_;
  Listener listener_;
  std::string error_;
  std::atomic<bool> ended_{false};
};

// The accept back-off: 5 ms doubling up to 1 s.
int acceptDelayMs(int previousMs);
// "2026/12/14 05:06:07 http: Accept error: <error>; retrying in 5ms\n"
std::string acceptErrorLine(std::string_view error, int delayMs, long long unixSeconds);

}  // namespace orvane::net
