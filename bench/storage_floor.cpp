// The floor peer of bench/run.sh: the least work that still gives orvane's
// answer. Per request it makes one read, one statfs per configured path,
// writes the same JSON (the same keys, the same number forms, shortest
// digits from std::to_chars) straight into one buffer behind the same head
// fields orvane sends, and makes one send. It has no HTTP logic at all:
// whatever one read returns is taken as one request for the report, and the
// answer is the same for every request. With "health" after the port it
// answers orvane's /health instead ("OK" behind the same head fields): the
// system calls of a keep-alive request and nothing else.
//
// Usage: STORAGE_PATHS=/,/tmp storage_floor PORT [health]   (listens on 127.0.0.1)
// STORAGE_PATHS is read once at start, split at every comma like orvane
// does; unset or empty means "/".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "sys/errno_text.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "storage_floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

std::vector<std::string> configuredPaths() {
  const char* env = std::getenv("STORAGE_PATHS");
  const std::string_view value = env != nullptr ? env : "";
  if (value.empty()) return {"/"};
  std::vector<std::string> paths;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    paths.emplace_back(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return paths;
    start = comma + 1;
  }
}

char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

char* putUint(char* p, std::uint64_t v) { return std::to_chars(p, p + 20, v).ptr; }

// ECMAScript's layout of the shortest round-trip digits. The figures are
// never negative.
char* putNumber(char* p, double v) {
  if (v == 0 || !std::isfinite(v)) {
    *p++ = '0';
    return p;
  }
  char sci[32];
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  char digits[17];
  int n = 0;
  const char* s = sci;
  for (; *s != 'e'; ++s) {
    if (*s != '.') digits[n++] = *s;
  }
  const bool negative = s[1] == '-';
  int e = 0;
  for (s += 2; s != end; ++s) e = e * 10 + (*s - '0');
  if (negative) e = -e;

  if (e >= 0 && e < 21) {
    if (n <= e + 1) {
      p = put(p, {digits, static_cast<std::size_t>(n)});
      std::memset(p, '0', static_cast<std::size_t>(e + 1 - n));
      return p + (e + 1 - n);
    }
    p = put(p, {digits, static_cast<std::size_t>(e + 1)});
    *p++ = '.';
    return put(p, {digits + e + 1, static_cast<std::size_t>(n - e - 1)});
  }
  if (e < 0 && e >= -6) {
    p = put(p, "0.");
    std::memset(p, '0', static_cast<std::size_t>(-e - 1));
    p += -e - 1;
    return put(p, {digits, static_cast<std::size_t>(n)});
  }
  *p++ = digits[0];
  if (n > 1) {
    *p++ = '.';
    p = put(p, {digits + 1, static_cast<std::size_t>(n - 1)});
  }
  *p++ = 'e';
  *p++ = e < 0 ? '-' : '+';
  return std::to_chars(p, p + 4, e < 0 ? -e : e).ptr;
}

// Quotation mark, backslash, control bytes and <, > and & escaped; other
// bytes copied (the benchmark's paths are ASCII).
char* putString(char* p, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  *p++ = '"';
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '"' || b == '\\') {
      *p++ = '\\';
      *p++ = c;
    } else if (b < 0x20 || b == '<' || b == '>' || b == '&') {
      p = put(p, "\\u00");
      *p++ = kHex[b >> 4];
      *p++ = kHex[b & 0xF];
    } else {
      *p++ = c;
    }
  }
  *p++ = '"';
  return p;
}

std::uint64_t saturatingMul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

char* putRecord(char* p, const std::string& path) {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  int err = 0;
  struct statfs st = {};
  if (path.find('\0') != std::string::npos) {
    err = EINVAL;
  } else if (::statfs(path.c_str(), &st) != 0) {
    err = errno;
  } else {
    const auto bsize = static_cast<std::uint64_t>(st.f_bsize);
    const auto blocks = static_cast<std::uint64_t>(st.f_blocks);
    const auto bavail = static_cast<std::uint64_t>(st.f_bavail);
    total = saturatingMul(blocks, bsize);
    available = saturatingMul(bavail > blocks ? blocks : bavail, bsize);
  }
  const std::uint64_t used = total - available;
  constexpr double kGB = 1073741824.0;
  p = put(p, "{\"path\":");
  p = putString(p, path);
  p = put(p, ",\"totalBytes\":");
  p = putUint(p, total);
  p = put(p, ",\"usedBytes\":");
  p = putUint(p, used);
  p = put(p, ",\"availableBytes\":");
  p = putUint(p, available);
  p = put(p, ",\"totalGB\":");
  p = putNumber(p, static_cast<double>(total) / kGB);
  p = put(p, ",\"usedGB\":");
  p = putNumber(p, static_cast<double>(used) / kGB);
  p = put(p, ",\"availableGB\":");
  p = putNumber(p, static_cast<double>(available) / kGB);
  p = put(p, ",\"percentUsed\":");
  p = putNumber(p, total == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(total) * 100.0);
  if (err != 0) {
    p = put(p, ",\"error\":");
    p = putString(p, orvane::sys::errnoText(err));
  }
  *p++ = '}';
  return p;
}

// The Date field's value, formatted again only when the second changes.
std::string_view httpDate() {
  static std::time_t cachedAt = -1;
  static char cached[64];
  static std::size_t length = 0;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec != cachedAt) {
    std::tm tm{};
    gmtime_r(&ts.tv_sec, &tm);
    length = std::strftime(cached, sizeof cached, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedAt = ts.tv_sec;
  }
  return {cached, length};
}

// What is left to send on a connection whose answer did not fit the socket
// buffer at once.
struct Pending {
  std::string bytes;
  std::size_t sent = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const bool health = argc == 3 && std::string_view(argv[2]) == "health";
  if (argc != 2 && !health) {
    std::fprintf(stderr, "usage: STORAGE_PATHS=... %s PORT [health]\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> paths = configuredPaths();

  // Room for the head in front of the body, so head and body go out in one
  // send without a copy of the body.
  constexpr std::size_t kHeadRoom = 256;
  std::size_t bound = kHeadRoom + 4;
  for (const std::string& path : paths) bound += 400 + 6 * path.size();
  std::vector<char> out(bound);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) fail("socket");
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepted sockets inherit it.
  ::setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  if (::listen(listener, 4096) != 0) fail("listen");

  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) fail("epoll_create1");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev) != 0) fail("epoll_ctl");
  if (health) {
    std::printf("storage_floor listening on 127.0.0.1:%s, answering /health\n", argv[1]);
  } else {
    std::printf("storage_floor listening on 127.0.0.1:%s, %zu path(s)\n", argv[1], paths.size());
  }
  std::fflush(stdout);

  std::vector<Pending> pending;
  const auto closeConnection = [&](int fd) {
    ::close(fd);
    if (static_cast<std::size_t>(fd) < pending.size()) pending[static_cast<std::size_t>(fd)] = {};
  };
  // Sends what is pending on `fd`; true when all of it is gone.
  const auto flush = [&](int fd) {
    Pending& p = pending[static_cast<std::size_t>(fd)];
    while (p.sent < p.bytes.size()) {
      const ssize_t n = ::send(fd, p.bytes.data() + p.sent, p.bytes.size() - p.sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno != EAGAIN) closeConnection(fd);
        return false;
      }
      p.sent += static_cast<std::size_t>(n);
    }
    p = {};
    return true;
  };

  char request[4096];
  epoll_event events[256];
  for (;;) {
    const int ready = ::epoll_wait(ep, events, 256, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail("epoll_wait");
    }
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        const int conn = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (conn < 0) continue;
        epoll_event cev{};
        cev.events = EPOLLIN;
        cev.data.fd = conn;
        if (::epoll_ctl(ep, EPOLL_CTL_ADD, conn, &cev) != 0) ::close(conn);
        continue;
      }
      if ((events[i].events & EPOLLOUT) != 0) {
        if (flush(fd)) {
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = fd;
          ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &cev);
        }
        continue;
      }

      const ssize_t got = ::read(fd, request, sizeof request);
      if (got <= 0) {
        if (got < 0 && errno == EAGAIN) continue;
        closeConnection(fd);
        continue;
      }

      char* const body = out.data() + kHeadRoom;
      char* p = body;
      if (health) {
        p = put(p, "OK");
      } else {
        *p++ = '[';
        for (std::size_t k = 0; k < paths.size(); ++k) {
          if (k != 0) *p++ = ',';
          p = putRecord(p, paths[k]);
        }
        p = put(p, "]\n");
      }

      char head[kHeadRoom];
      char* h = put(head,
                    "HTTP/1.1 200 OK\r\n"
                    "Access-Control-Allow-Origin: *\r\n"
                    "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
                    "Access-Control-Allow-Headers: *\r\n");
      h = put(h, health ? "Content-Type: text/plain; charset=utf-8\r\n" : "Content-Type: application/json\r\n");
      h = put(h, "Date: ");
      h = put(h, httpDate());
      h = put(h, "\r\nContent-Length: ");
      h = putUint(h, static_cast<std::uint64_t>(p - body));
      h = put(h, "\r\n\r\n");
      const auto headLength = static_cast<std::size_t>(h - head);
      char* const start = body - headLength;
      std::memcpy(start, head, headLength);
      const auto length = static_cast<std::size_t>(p - start);

      const ssize_t n = ::send(fd, start, length, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) {
        closeConnection(fd);
        continue;
      }
      const std::size_t sent = n < 0 ? 0 : static_cast<std::size_t>(n);
      if (sent == length) continue;
      if (pending.size() <= static_cast<std::size_t>(fd)) pending.resize(static_cast<std::size_t>(fd) + 1);
      pending[static_cast<std::size_t>(fd)] = {std::string(start + sent, length - sent), 0};
      epoll_event cev{};
      cev.events = EPOLLOUT;
      cev.data.fd = fd;
      ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &cev);
    }
  }
}
