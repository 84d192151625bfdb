#include "sys/ending.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace orvane::sys {
namespace {

constexpr int kEndSignals[] = {SIGHUP, SIGINT, SIGTERM};

// Read and cleared in the handler: a lock-free atomic is safe there.
std::atomic<int> closing{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Set by the handler before it lets go of the socket.
std::atomic<bool> signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The main thread's signal mask from before prepareEnding().
sigset_t mainMask;

// Async-signal-safe calls only: shutdown and raise. Shut down, the socket
// listens no more and its port is free for a new socket with SO_REUSEADDR,
// as the service's are. Unlike close, shutdown leaves the descriptor valid
// for the loop's thread, which may be using it at this moment (accept4,
// epoll_ctl). SA_RESETHAND has put the default action back; the signal
// raised again stays blocked until the handler returns, and then ends the
// process.
extern "C" void endBySignal(int sig) {
  const int saved = errno;
  signalled.store(true);
  const int fd = closing.exchange(-1);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  ::raise(sig);
  errno = saved;
}

}  // namespace

void prepareEnding() {
  sigset_t handled;
  sigemptyset(&handled);
  for (const int sig : kEndSignals) {
    struct sigaction old {};
    if (::getpid() != 1 && ::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
      sigaddset(&handled, sig);
    }
  }
  struct sigaction action {};
  action.sa_handler = endBySignal;
  action.sa_mask = handled;
  action.sa_flags = static_cast<int>(SA_RESETHAND);
  for (const int sig : kEndSignals) {
    if (sigismember(&handled, sig) == 1) ::sigaction(sig, &action, nullptr);
  }
  pthread_sigmask(SIG_BLOCK, &handled, &mainMask);
}

void closeAtEnd(int fd) {
  closing.store(fd);
  pthread_sigmask(SIG_SETMASK, &mainMask, nullptr);
}

bool endingBySignal() { return signalled.load(); }

void closeAtEndNow() {
  const int fd = closing.exchange(-1);
  if (fd >= 0) ::close(fd);
}

}  // namespace orvane::sys
