#include "net/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

#include "sys/errno_text.h"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace orvane::net {
namespace {

constexpr int kKeepAliveSeconds = 15;
constexpr int kKeepAliveProbes = 9;

int backlog() {
  std::ifstream f("/proc/sys/net/core/somaxconn");
  long n = 0;
  if (f >> n && n > 0) return n > 65535 ? 65535 : static_cast<int>(n);
  return 128;
}

std::string addressText(const sockaddr_storage& ss, bool wildcardHostEmpty) {
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    port = ntohs(a.sin6_port);
    std::string text;
    if (!wildcardHostEmpty) text.append("[").append(host).append("]");
    return text.append(":").append(std::to_string(port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
  inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  port = ntohs(a.sin_port);
  std::string text;
  if (!wildcardHostEmpty) text.append(host);
  return text.append(":").append(std::to_string(port));
}

bool setInt(int fd, int level, int name, int value) { return setsockopt(fd, level, name, &value, sizeof value) == 0; }

// Options set on the listening socket are inherited by every accepted one.
bool setConnectionOptions(int fd) {
  return setInt(fd, IPPROTO_TCP, TCP_NODELAY, 1) && setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1) &&
         setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds) &&
         setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds) &&
         setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
}

// Where to listen, as resolved from the listen address.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  bool anyHost = false;   // the host part was empty: every local address
  bool wildcard = false;  // an unspecified address (empty host, "::", ...)
  int port = 0;
};

void setPort(sockaddr_storage& ss, int port) {
  if (ss.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(ss).sin6_port = htons(static_cast<std::uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in&>(ss).sin_port = htons(static_cast<std::uint16_t>(port));
  }
}

// Reads "host:port" into `at`: the empty host is the IPv6 wildcard (which
// also takes IPv4, see makeSocket), a name its first IPv4 address where it
// has one. Returns the error's text, or empty.
std::string resolve(std::string_view address, Endpoint& at) {
  std::string_view host;
  std::string_view portText;
  if (const std::string_view reason = splitHostPort(address, host, portText); !reason.empty()) {
    return "listen tcp: address " + std::string(address) + ": " + std::string(reason);
  }
  const int port = parsePort(portText);
  if (port == -1) return "listen tcp: address " + std::string(portText) + ": invalid port";
  if (port == -2) return "listen tcp: address " + std::string(portText) + ": unknown port";

  at.port = port;
  at.anyHost = host.empty();
  if (at.anyHost) {
    auto& a = reinterpret_cast<sockaddr_in6&>(at.address);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    at.length = sizeof a;
    at.wildcard = true;
  } else {
    const std::string h(host);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(h.c_str(), nullptr, &hints, &list);
    if (rc != 0 || list == nullptr) return "listen tcp: lookup " + h + ": no such host";
    // Prefer an IPv4 address where a name has both.
    const addrinfo* pick = list;
    for (const addrinfo* p = list; p != nullptr; p = p->ai_next) {
      if (p->ai_family == AF_INET) {
        pick = p;
        break;
      }
    }
    std::memcpy(&at.address, pick->ai_addr, pick->ai_addrlen);
    at.length = pick->ai_addrlen;
    freeaddrinfo(list);
    at.wildcard = at.address.ss_family == AF_INET6 &&
                  IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(at.address).sin6_addr);
  }
  setPort(at.address, at.port);
  return {};
}

// A failed system call: its name and error number.
struct Failure {
  const char* call = nullptr;
  int err = 0;
};

// One attempt at the listening socket for `at` with `protocol`, with the
// options every accepted connection inherits. For the empty host on a system
// without IPv6, `at` becomes every IPv4 address instead. Returns the
// descriptor, or -1 with the failure in `failed`.
int socketFor(Endpoint& at, int protocol, Failure& failed) {
  int fd = socket(at.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0 && errno == EAFNOSUPPORT && at.anyHost && at.address.ss_family == AF_INET6) {
    at.address = {};
    auto& a = reinterpret_cast<sockaddr_in&>(at.address);
    a.sin_family = AF_INET;
    a.sin_addr = in_addr{htonl(INADDR_ANY)};
    at.length = sizeof a;
    setPort(at.address, at.port);
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  }
  if (fd < 0) {
    failed = {"socket", errno};
    return -1;
  }
  if (!setConnectionOptions(fd)) {
    failed = {"setsockopt", errno};
    close(fd);
    return -1;
  }
  // Reads then say how much is left, so a drained socket needs no read
  // that reports EAGAIN. Optional: without it every read is followed by
  // one more. Multipath connections inherit it; plain TCP ones accepted
  // by a Multipath listener do not, and get it when they are kept alive.
  setInt(fd, IPPROTO_TCP, TCP_INQ, 1);
  return fd;
}

// The listening socket: Multipath TCP where the kernel has it (a peer
// without it sees plain TCP), else plain TCP, whose failure is the one
// reported.
int makeSocket(Endpoint& at, Failure& failed) {
  if (const int fd = socketFor(at, IPPROTO_MPTCP, failed); fd >= 0) return fd;
  failed = {};
  return socketFor(at, IPPROTO_TCP, failed);
}

// Binds `fd` to `at` and makes it listen; an IPv6 wildcard takes IPv4 too.
// Returns false with the failure in `failed`.
bool bindAndListen(int fd, const Endpoint& at, Failure& failed) {
  if (!setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1)) {
    failed = {"setsockopt", errno};
    return false;
  }
  if (at.address.ss_family == AF_INET6 && at.wildcard && !setInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0)) {
    failed = {"setsockopt", errno};
    return false;
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&at.address), at.length) != 0) {
    failed = {"bind", errno};
    return false;
  }
  if (listen(fd, backlog()) != 0) {
    failed = {"listen", errno};
    return false;
  }
  return true;
}

}  // namespace

int parsePort(std::string_view port) {
  if (port.empty()) return 0;
  std::string_view digits = port;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  bool numeric = !digits.empty();
  for (char c : digits) numeric = numeric && c >= '0' && c <= '9';
  if (numeric) {
    std::uint64_t v = 0;
    for (char c : digits) {
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      if (v > 65535) return -1;
    }
    if (negative && v != 0) return -1;
    return static_cast<int>(v);
  }
  const std::string name(port);
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return -2;
  }
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

std::string_view splitHostPort(std::string_view address, std::string_view& host, std::string_view& port) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return "missing port in address";
  std::size_t j = 0;
  std::size_t k = 0;
  if (!address.empty() && address.front() == '[') {
    const std::size_t end = address.find(']');
    if (end == std::string_view::npos) return "missing ']' in address";
    if (end + 1 == address.size()) return "missing port in address";
    if (end + 1 != colon) {
      return address[end + 1] == ':' ? "too many colons in address" : "missing port in address";
    }
    host = address.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return "too many colons in address";
  }
  if (address.find('[', j) != std::string_view::npos) return "unexpected '[' in address";
  if (address.find(']', k) != std::string_view::npos) return "unexpected ']' in address";
  port = address.substr(colon + 1);
  return {};
}

Listener openListener(std::string_view address, std::string& error) {
  Listener result;
  Endpoint at;
  if (std::string reason = resolve(address, at); !reason.empty()) {
    error = std::move(reason);
    return result;
  }
  // Errors name the address as resolved, before any fallback to IPv4: the
  // empty host's is ":port" either way.
  const std::string bindText = addressText(at.address, at.anyHost);
  Failure failed;
  const int fd = makeSocket(at, failed);
  if (fd >= 0 && !bindAndListen(fd, at, failed)) close(fd);
  if (failed.call != nullptr) {
    error = "listen tcp " + bindText + ": " + failed.call + ": " + sys::errnoText(failed.err);
    return result;
  }

  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  result.localAddress = addressText(bound, false);
  result.fd = fd;
  return result;
}

}  // namespace orvane::net
