#include <execinfo.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "blocking/blocking_calls.h"
#include "blocking/pool.h"
#include "net/event_loop.h"
#include "net/server.h"
#include "service/config.h"
#include "service/service.h"
#include "sys/ending.h"
#include "sys/file_limit.h"
#include "sys/stderr_log.h"

namespace {

// The end of serving: the port freed, then the error, an empty line and the
// call stack on standard error, which gets a second to take them, and
// status 2.
[[noreturn]] void panic(const std::string& error) {
  // A signal's handler shut the socket down, which is what failed: the
  // signal ends the process in a moment, with its own status.
  if (orvane::sys::endingBySignal()) {
    while (true) pause();
  }
  orvane::sys::closeAtEndNow();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::string text = "panic: " + error + "\n\n";
  void* frames[32];
  const int count = backtrace(frames, 32);
  if (char** symbols = backtrace_symbols(frames, count)) {
    for (int i = 0; i < count; ++i) text.append(symbols[i]).append("\n");
  }
  orvane::sys::writeBefore(STDERR_FILENO, text, deadline);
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
  // Ended on the thread that finds the error: this one may be running the
  // loop, and stuck in a call, when it comes.
  server.onFatalError([](const std::string& error) { panic(error); });
  if (std::string error = server.start(); !error.empty()) panic(error);
  sys::closeAtEnd(server.listeningFd());
  // Idle while serving, this thread is the loop's reserve for when a pids
  // limit leaves no thread to relieve a stuck one with.
  loop.standBy();
  panic(server.wait());
}
