#include "sys/stderr_log.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace orvane::sys {
namespace {

// write() with SIGPIPE held back: a pipe whose reader has gone fails the
// write with EPIPE and raises SIGPIPE at this thread, whose default action
// would end the process. The signal is taken off again before it is let
// through (unless the thread held it back already).
ssize_t writeHoldingSigpipe(int fd, std::string_view bytes) {
  sigset_t pipe;
  sigset_t before;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &before);
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  const int err = errno;
  if (n < 0 && err == EPIPE && sigismember(&before, SIGPIPE) == 0) {
    const timespec now{};
    while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = err;
  return n;
}

}  // namespace

StderrLog::StderrLog(int fd) : fd_(fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
    way_ = Way::kWrite;
  } else if (S_ISSOCK(st.st_mode)) {
    way_ = Way::kSend;
  } else {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    own_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    way_ = own_ >= 0 ? Way::kOwnDescription : Way::kPollThenWrite;
  }
}

StderrLog::~StderrLog() {
  if (own_ >= 0) ::close(own_);
}

ssize_t StderrLog::writeSome(std::string_view bytes) const {
  switch (way_) {
    case Way::kSend: return ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    case Way::kOwnDescription: return writeHoldingSigpipe(own_, bytes);
    case Way::kPollThenWrite: {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0 || (p.revents & (POLLERR | POLLHUP)) != 0) return -1;
      return writeHoldingSigpipe(fd_, bytes);
    }
    case Way::kWrite: return ::write(fd_, bytes.data(), bytes.size());
  }
  return -1;
}

void StderrLog::write(std::string_view line, long long unixSeconds) {
  if (!rest_.empty()) {
    const ssize_t n = writeSome(rest_);
    if (n > 0) rest_.erase(0, static_cast<std::size_t>(n));
    if (!rest_.empty()) {
      ++dropped_;
      return;
    }
  }
  std::string out;
  if (dropped_ > 0) {
    out = logStamp(unixSeconds) + "log: " + std::to_string(dropped_) + (dropped_ == 1 ? " line" : " lines") +
          " dropped while standard error was full\n";
  }
  out += line;
  const ssize_t n = writeSome(out);
  if (n <= 0) {
    ++dropped_;
    return;
  }
  // The note has gone out, at least in part; what is left follows first.
  dropped_ = 0;
  rest_ = out.substr(static_cast<std::size_t>(n));
}

std::string logStamp(long long unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  const std::size_t size = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(stamp, size);
}

void writeBefore(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline) {
  using std::chrono::milliseconds;
  // Small writes: once poll() has seen room, each one fits without waiting.
  constexpr std::size_t kChunk = 512;
  while (!text.empty()) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= milliseconds(0)) return;
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) return;
    const ssize_t n = writeHoldingSigpipe(fd, text.substr(0, kChunk));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace orvane::sys
