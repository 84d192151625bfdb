#pragma once

#include <string>
#include <string_view>

namespace orvane::net {

struct Listener {
  int fd = -1;
  std::string localAddress;  // as accept errors name it: "[::]:6060", "127.0.0.1:9000"
};

// Opens the listening socket for "host:port". On failure returns fd -1 and
// puts the error's text in `error` ("listen tcp: address 70000: invalid port",
// "listen tcp :8080: bind: address already in use").
Listener openListener(std::string_view address, std::string& error);

// Splits "host:port" as the listen address is read. Returns the reason when
// it cannot be split ("missing port in address", ...), else empty.
std::string_view splitHostPort(std::string_view address, std::string_view& host, std::string_view& port);

// Port text to a number: decimal digits with an optional sign, or the name of
// a TCP service the system knows. Returns -1 for a number out of 0..65535,
// -2 for an unknown service name.
int parsePort(std::string_view port);

}  // namespace orvane::net
