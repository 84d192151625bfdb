#pragma once

#include <string>

#include "http/handler.h"

namespace orvane::net {

// An HTTP/1.0 and HTTP/1.1 server over plain TCP with one handler.
class Server {
 public:
  Server(std::string address, http::Handler handler);

  // Opens the listening socket, then accepts and serves connections. Returns
  // only with the text of the error that ends serving.
  std::string listenAndServe();

 private:
  std::string address_;
  http::Handler handler_;
};

// The accept back-off: 5 ms doubling up to 1 s.
int acceptDelayMs(int previousMs);
// "2026/12/14 05:06:07 http: Accept error: <error>; retrying in 5ms\n"
std::string acceptErrorLine(std::string_view error, int delayMs, long long unixSeconds);

}  // namespace orvane::net
