#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::sys {

// Lines of the server's log on standard error, written without ever making
// the caller (the event loop's thread) wait.
//
// A line goes out whole at once or not at all. One that standard error
// cannot take now (a pipe or socket whose reader is behind, full) is dropped
// and counted, and the next line that goes out is preceded, in the same
// write, by a line that says how many were dropped:
// "2026/12/14 05:06:07 log: 3 lines dropped while standard error was full".
// A line cut short (a stream socket with room for part of it) has its rest
// sent before anything else, so that lines never run into each other.
//
// O_NONBLOCK is never set on descriptor 2 itself: the flag belongs to the
// open file description, which the parent and every other process writing
// to the same pipe or terminal share, and they would meet EAGAIN where they
// expect to wait (and a shell's terminal would stay non-blocking after we
// end). Instead, by what standard error is:
// - a socket (the journal's stream): send() with MSG_DONTWAIT, which makes
//   that one call non-blocking;
// - a pipe, FIFO or terminal: a description of our own of the same object,
//   opened non-blocking through /proc/self/fd/2 when the log is made (made
//   later it would fail with EMFILE at the very moment the accept back-off
//   has something to say);
// - where that open fails (no /proc, or a pipe that another user made: a
//   container runtime's, for a service that does not run as root): poll()
//   for room with no timeout, then write; a pipe with room for a page takes
//   a write of up to PIPE_BUF bytes whole without waiting, unless another
//   process fills it in between;
// - a regular file: write(), which never waits for a reader.
// A reader that has gone (EPIPE) does not end the process: SIGPIPE is held
// back for the write and discarded.
//
// One thread writes at a time.
class StderrLog {
 public:
  explicit StderrLog(int fd = 2);
  ~StderrLog();
  StderrLog(const StderrLog&) = delete;
  StderrLog& operator=(const StderrLog&) = delete;

  // Writes `line` (which ends with a line feed), or drops it. unixSeconds
  // stamps the line about dropped ones.
  void write(std::string_view line, long long unixSeconds);

  // Lines dropped since the last one that went out.
  [[nodiscard]] std::uint64_t dropped() const { return dropped_; }

 private:
  enum class Way { kSend, kOwnDescription, kPollThenWrite, kWrite };

  // Writes what standard error takes of `bytes` now; -1 when nothing.
  ssize_t writeSome(std::string_view bytes) const;

  int fd_;
  int own_ = -1;
  Way way_ = Way::kWrite;
  std::uint64_t dropped_ = 0;
  std::string rest_;
};

// "2026/12/14 05:06:07 ": the local date and time that begins each line of
// the server's log.
std::string logStamp(long long unixSeconds);

// Writes `text` to `fd` on the way out: waits for room until `deadline` at
// most and gives up on what is left then, so that a reader that has stopped
// (a full pipe) cannot keep the process from ending, and a reader that has
// gone (EPIPE) does not end it by SIGPIPE instead of its exit status.
void writeBefore(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline);

}  // namespace orvane::sys
