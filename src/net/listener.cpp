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

bool setInt(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Options set on the listening socket are inherited by every accepted one.
bool setConnectionOptions(int fd) {
  return setInt(fd, IPPROTO_TCP, TCP_NODELAY, 1) && setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1) &&
         setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds) &&
         setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds) &&
         setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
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
  std::string_view host;
  std::string_view portText;
  if (const std::string_view reason = splitHostPort(address, host, portText); !reason.empty()) {
    error = "listen tcp: address " + std::string(address) + ": " + std::string(reason);
    return result;
  }
  const int port = parsePort(portText);
  if (port == -1) {
    error = "listen tcp: address " + std::string(portText) + ": invalid port";
    return result;
  }
  if (port == -2) {
    error = "listen tcp: address " + std::string(portText) + ": unknown port";
    return result;
  }

  sockaddr_storage ss{};
  socklen_t len = 0;
  bool wildcard = false;
  auto useV6Any = [&] {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    len = sizeof a;
  };
  auto useV4 = [&](in_addr addr) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_addr = addr;
    len = sizeof a;
  };
  if (host.empty()) {
    wildcard = true;
    useV6Any();
  } else {
    const std::string h(host);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(h.c_str(), nullptr, &hints, &list);
    if (rc != 0 || list == nullptr) {
      error = "listen tcp: lookup " + h + ": no such host";
      return result;
    }
    // Prefer an IPv4 address where a name has both.
    const addrinfo* pick = list;
    for (const addrinfo* p = list; p != nullptr; p = p->ai_next) {
      if (p->ai_family == AF_INET) {
        pick = p;
        break;
      }
    }
    std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
    len = pick->ai_addrlen;
    freeaddrinfo(list);
    if (ss.ss_family == AF_INET6 &&
        IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr)) {
      wildcard = true;
    }
  }
  if (ss.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(ss).sin6_port = htons(static_cast<std::uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in&>(ss).sin_port = htons(static_cast<std::uint16_t>(port));
  }

  const std::string bindText = [&] {
    return addressText(ss, host.empty());
  }();
  auto fail = [&](const char* call, int err, int fd) {
    error = "listen tcp " + bindText + ": " + call + ": " + sys::errnoText(err);
    if (fd >= 0) close(fd);
    return result;
  };

  // Multipath TCP where the kernel has it (a peer without it sees plain
  // TCP); an IPv6 socket that also takes IPv4 for the empty host.
  int fd = -1;
  for (const int protocol : {static_cast<int>(IPPROTO_MPTCP), static_cast<int>(IPPROTO_TCP)}) {
    fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0 && host.empty() && errno == EAFNOSUPPORT) {
      // No IPv6 on this system: every IPv4 address instead.
      useV4(in_addr{htonl(INADDR_ANY)});
      reinterpret_cast<sockaddr_in&>(ss).sin_port = htons(static_cast<std::uint16_t>(port));
      fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    }
    if (fd < 0) {
      if (protocol == IPPROTO_MPTCP) continue;
      return fail("socket", errno, -1);
    }
    if (!setConnectionOptions(fd)) {
      const int err = errno;
      close(fd);
      fd = -1;
      if (protocol == IPPROTO_MPTCP) continue;
      return fail("setsockopt", err, -1);
    }
    // Reads then say how much is left, so a drained socket needs no read
    // that reports EAGAIN. Optional: without it every read is followed by
    // one more. Multipath connections inherit it; plain TCP ones accepted
    // by a Multipath listener do not, and get it when they are kept alive.
    setInt(fd, IPPROTO_TCP, TCP_INQ, 1);
    result.multipath = protocol == IPPROTO_MPTCP;
    break;
  }
  if (!setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1)) return fail("setsockopt", errno, fd);
  if (ss.ss_family == AF_INET6 && wildcard && !setInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0)) {
    return fail("setsockopt", errno, fd);
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return fail("bind", errno, fd);
  if (listen(fd, backlog()) != 0) return fail("listen", errno, fd);

  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  result.localAddress = addressText(bound, false);
  result.fd = fd;
  return result;
}

}  // namespace orvane::net
