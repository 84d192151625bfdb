#include "storage/measure.h"

#include <sys/vfs.h>

#include <cerrno>
#include <limits>
#include <string>

#include "sys/blocking.h"
#include "sys/errno_text.h"

namespace orvane::storage {
namespace {

int realStatfs(const char* path, StatfsFigures& out) {
  struct statfs st {};
  int rc = 0;
  int err = 0;
  {
    // statfs on an unresponsive network mount can block indefinitely.
    sys::BlockingCall guard(path);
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

std::uint64_t saturatingMul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

}  // namespace

double bytesToGB(std::uint64_t v) {
  // Dividing by a power of two is exact: the only rounding is the conversion.
  return static_cast<double>(v) / 1073741824.0;
}

StorageInfo getStorage(std::string_view path) { return getStorage(path, realStatfs); }

StorageInfo getStorage(std::string_view path, StatfsFn fn) {
  StorageInfo info;
  // Path's own buffer doubles as the zero-terminated name handed to statfs.
  info.Path.assign(path);

  // A zero byte would silently cut the name short, so the kernel would
  // measure a different path than the one reported.
  if (path.find('\0') != std::string_view::npos) {
    info.Error = sys::errnoText(EINVAL);
    return info;
  }

  // No retry on EINTR: the error is reported like any other.
  StatfsFigures f;
  if (const int err = fn(info.Path.c_str(), f); err != 0) {
    info.Error = sys::errnoText(err);
    return info;
  }

  // A consistent file system has bavail <= blocks and a byte size that fits
  // in 64 bits. For anything else the figures are bounded rather than left to
  // wrap: available blocks are capped at the total, and a product past 2^64-1
  // saturates there. That keeps used <= total, so the percentage stays
  // within 0..100, and never reports a wrapped, absurd size.
  const std::uint64_t bavail = f.bavail > f.blocks ? f.blocks : f.bavail;
  const std::uint64_t total = saturatingMul(f.blocks, f.bsize);
  const std::uint64_t available = saturatingMul(bavail, f.bsize);
  const std::uint64_t used = total - available;

  info.TotalBytes = total;
  info.UsedBytes = used;
  info.AvailableBytes = available;
  info.TotalGB = bytesToGB(total);
  info.UsedGB = bytesToGB(used);
  info.AvailableGB = bytesToGB(available);
  // File systems without storage (/proc, /sys) report zero blocks; 0/0 has
  // no JSON form, and "nothing in use" is the honest reading.
  // The quotient is rounded before scaling; scaling first changes the last
  // bit for some inputs.
  info.PercentUsed = total == 0 ? 0.0 : (static_cast<double>(used) / static_cast<double>(total)) * 100.0;
  return info;
}

}  // namespace orvane::storage
