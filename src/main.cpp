#include <execinfo.h>
#include <unistd.h>

#include <string>

#include "blocking/blocking_calls.h"
#include "blocking/pool.h"
#include "net/event_loop.h"
#include "net/server.h"
#include "service/config.h"
#include "service/service.h"
#include "sys/ending.h"
#include "sys/file_limit.h"

namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The end of serving: the port freed, then the error, an empty line, the
// call stack, status 2.
[[noreturn]] void panic(const std::string& error) {
  orvane::sys::closeAtEndNow();
  writeAll(STDERR_FILENO, "panic: " + error + "\n\n");
  void* frames[32];
  const int count = backtrace(frames, 32);
  backtrace_symbols_fd(frames, count, STDERR_FILENO);
  _exit(2);
}

}  // namespace

int main() {
  using namespace orvane;
  // Before anything starts a thread (sys/ending.h).
  sys::prepareEnding();
  sys::raiseFileLimit();

  const std::string address = service::getPort();
  // One unbuffered write. Its outcome is not looked at; a closed pipe ends
  // the process here by the default action of SIGPIPE, before it listens.
  const std::string line = "Orvane running on " + address + "\n";
  [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());

  // The blocking calls' state, the loop, the pool and the server live as
  // long as the process: a thread stuck in a blocking call may still use
  // them when serving ends.
  auto& calls = *new blocking::BlockingCalls;
  auto& loop = *new net::EventLoop(calls);
  auto& pool = *new blocking::Pool(calls);
  auto& server = *new net::Server(address, service::makeHandler({loop, pool}), loop);
  if (std::string error = server.start(); !error.empty()) panic(error);
  sys::closeAtEnd(server.listeningFd());
  panic(server.wait());
}
