#include "sys/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace orvane::sys {
namespace {

struct ErrnoCase {
  int number;
  const char* text;
};

// The errors statfs can report, EINVAL of the refused zero byte, and those a
// file system driver passes on; keyed by the C library's constants so a
// shifted table row shows up here.
constexpr ErrnoCase kStatfsErrors[] = {
    {EPERM, "operation not permitted"},
    {ENOENT, "no such file or directory"},
    {EINTR, "interrupted system call"},
    {EIO, "input/output error"},
    {ENOMEM, "cannot allocate memory"},
    {EACCES, "permission denied"},
    {EFAULT, "bad address"},
    {ENOTDIR, "not a directory"},
    {EINVAL, "invalid argument"},
    {ENAMETOOLONG, "file name too long"},
    {ENOSYS, "function not implemented"},
    {ELOOP, "too many levels of symbolic links"},
    {EOVERFLOW, "value too large for defined data type"},
    {ENOTCONN, "transport endpoint is not connected"},
    {ESTALE, "stale file handle"},
};

TEST(ErrnoText, StatfsRelatedErrors) {
  for (const ErrnoCase& c : kStatfsErrors) {
    EXPECT_EQ(errnoText(c.number), c.text) << "errno " << c.number;
  }
}

// Rows from across the rest of the table, including the neighbours of the
// gaps at 41 and 58 and the last entry, where an off-by-one would show; keyed
// by the C library's constants, so that a row at the wrong number shows up.
TEST(ErrnoText, OtherEntries) {
  constexpr ErrnoCase kCases[] = {
      {ESRCH, "no such process"},
      {EAGAIN, "resource temporarily unavailable"},
      {ENOSPC, "no space left on device"},
      {ENOTEMPTY, "directory not empty"},
      {ELOOP, "too many levels of symbolic links"},
      {ENOMSG, "no message of desired type"},
      {EBADSLT, "invalid slot"},
      {EBFONT, "bad font file format"},
      {EDOTDOT, "RFS specific error"},
      {ELIBSCN, ".lib section in a.out corrupted"},
      {EILSEQ, "invalid or incomplete multibyte or wide character"},
      {ETOOMANYREFS, "too many references: cannot splice"},
      {ENOTNAM, "not a XENIX named type file"},
      {ENOTRECOVERABLE, "state not recoverable"},
      {ERFKILL, "operation not possible due to RF-kill"},
  };
  for (const ErrnoCase& c : kCases) {
    EXPECT_EQ(errnoText(c.number), c.text) << "errno " << c.number;
  }
}

TEST(ErrnoText, NumbersWithoutTextGiveTheNumber) {
  constexpr ErrnoCase kCases[] = {
      {0, "errno 0"},       {41, "errno 41"},
      {58, "errno 58"},     {133, "errno 133"},
      {4096, "errno 4096"}, {2147483647, "errno 2147483647"},
      {-1, "errno -1"},     {-2147483647 - 1, "errno -2147483648"},
  };
  for (const ErrnoCase& c : kCases) {
    EXPECT_EQ(errnoText(c.number), c.text);
  }
}

TEST(ErrnoText, EveryTableTextIsBare) {
  // Texts are embedded in JSON and log lines as they stand: no trailing full
  // stop or blank, and nothing that looks like the numeric fallback.
  for (int n = 1; n < 133; ++n) {
    if (n == 41 || n == 58) continue;
    const std::string text = errnoText(n);
    ASSERT_FALSE(text.empty()) << n;
    EXPECT_NE(text.back(), '.') << n;
    EXPECT_NE(text.back(), ' ') << n;
    EXPECT_NE(text.front(), ' ') << n;
    EXPECT_NE(text.rfind("errno ", 0), 0u) << n;
  }
}

}  // namespace
}  // namespace orvane::sys
