#include "sys/stderr_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "scoped_env.h"

namespace orvane::sys {
namespace {

const std::string kLine = "2026/12/14 05:06:07 http: Accept error: e; retrying in 5ms\n";
const std::string kNote = "1970/01/01 00:00:09 log: ";

// Fills the pipe or socket behind `fd` until it takes no more; returns the
// bytes written.
std::size_t fill(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string chunk(512, '#');
  std::size_t total = 0;
  for (std::size_t size = chunk.size(); size > 0; size /= 2) {
    ssize_t n;
    while ((n = ::write(fd, chunk.data(), size)) > 0) total += static_cast<std::size_t>(n);
  }
  ::fcntl(fd, F_SETFL, flags);
  return total;
}

std::string readAll(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::fcntl(fd, F_SETFL, flags);
  return out;
}

class StderrLogTest : public ::testing::Test {
 protected:
  void SetUp() override { zone_.set("UTC"); }
  void TearDown() override {
    for (const int fd : fds_) ::close(fd);
  }
  // [read end, write end]: a pipe, or a stream socket pair.
  void makePipe(int ends[2]) {
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    fds_.push_back(ends[0]);
    fds_.push_back(ends[1]);
  }
  void makeSockets(int ends[2]) {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    fds_.push_back(ends[0]);
    fds_.push_back(ends[1]);
  }

 private:
  testing::ScopedEnv zone_{"TZ"};
  std::vector<int> fds_;
};

// A pipe and a socket nobody reads: lines are dropped, the caller never
// waits, and once there is room the next line says how many went.
TEST_F(StderrLogTest, FullPipeOrSocketDropsAndCountsLines) {
  for (const bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    int ends[2];
    if (socket) {
      makeSockets(ends);
    } else {
      makePipe(ends);
    }
    StderrLog log(ends[1]);
    log.write(kLine, 9);
    EXPECT_EQ(readAll(ends[0]), kLine);

    fill(ends[1]);
    for (int i = 0; i < 3; ++i) log.write(kLine, 9);
    EXPECT_EQ(log.dropped(), 3u);
    // The write end itself was left blocking.
    EXPECT_EQ(::fcntl(ends[1], F_GETFL) & O_NONBLOCK, 0);

    EXPECT_EQ(readAll(ends[0]).find_first_not_of('#'), std::string::npos) << "a dropped line went out in part";
    log.write(kLine, 9);
    EXPECT_EQ(log.dropped(), 0u);
    EXPECT_EQ(readAll(ends[0]), kNote + "3 lines dropped while standard error was full\n" + kLine);
    log.write(kLine, 9);
    EXPECT_EQ(readAll(ends[0]), kLine);
  }
}

// A stream socket with room for part of a line: its rest goes out before
// anything else, so that no two lines run into each other, and every line
// is either whole on the socket or counted.
TEST_F(StderrLogTest, LineCutShortIsFinishedFirst) {
  int ends[2];
  makeSockets(ends);
  const int smallest = 1;
  ASSERT_EQ(::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
  StderrLog log(ends[1]);
  const std::string longLine = std::string(20000, 'a') + "\n";
  log.write(longLine, 9);
  ASSERT_EQ(log.dropped(), 0u) << "the line did not begin";
  std::string got = readAll(ends[0]);
  ASSERT_LT(got.size(), longLine.size()) << "the line went out whole";

  const int lines = 30;
  for (int i = 0; i < lines; ++i) {
    log.write(kLine, 9);
    got += readAll(ends[0]);
  }
  ASSERT_EQ(got.substr(0, longLine.size()), longLine);
  std::uint64_t written = 0;
  std::uint64_t dropped = log.dropped();
  for (std::size_t at = longLine.size(); at < got.size();) {
    const std::size_t end = got.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a line without its end";
    const std::string line = got.substr(at, end + 1 - at);
    if (line == kLine) {
      ++written;
    } else {
      ASSERT_EQ(line.rfind(kNote, 0), 0u) << line;
      dropped += std::stoull(line.substr(kNote.size()));
    }
    at = end + 1;
  }
  EXPECT_GE(dropped, 1u);
  EXPECT_EQ(written + dropped, static_cast<std::uint64_t>(lines));
}

// A reader that has gone does not end the process (SIGPIPE), and a
// regular file takes every line.
TEST_F(StderrLogTest, GoneReaderAndFile) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  {
    StderrLog gone(ends[1]);
    gone.write(kLine, 9);
    gone.write(kLine, 9);
    EXPECT_EQ(gone.dropped(), 2u);
  }
  ::close(ends[1]);

  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  StderrLog log(::fileno(file));
  for (int i = 0; i < 3; ++i) log.write(kLine, 9);
  EXPECT_EQ(log.dropped(), 0u);
  std::string text(3 * kLine.size(), '\0');
  EXPECT_EQ(::pread(::fileno(file), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(text, kLine + kLine + kLine);
  std::fclose(file);
}

}  // namespace
}  // namespace orvane::sys
