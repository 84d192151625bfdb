#include "blocking/statfs_call.h"

#include <sys/vfs.h>

#include <cerrno>

#include "blocking/call.h"

namespace orvane::blocking {

int statfsFigures(const char* path, StatfsFigures& out) {
  struct statfs st = {};
  int rc = 0;
  int err = 0;
  {
    const BlockingCall call(path);
    rc = ::statfs(path, &st);
    if (rc != 0) err = errno;
  }
  if (rc != 0) return err;
  // The kernel's counts are unsigned 64-bit words whatever type the C library
  // gives them, so they are read back as such.
  out.bsize = static_cast<std::uint64_t>(st.f_bsize);
  out.blocks = static_cast<std::uint64_t>(st.f_blocks);
  out.bavail = static_cast<std::uint64_t>(st.f_bavail);
  return 0;
}

}  // namespace orvane::blocking
