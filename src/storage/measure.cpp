#include "storage/measure.h"

#include <cerrno>
#include <limits>
#include <string>

#include "sys/errno_text.h"

namespace orvane::storage {
namespace {

std::uint64_t saturatingMul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

// Fills the figures of `info` from a successful call.
void fill(StorageInfo& info, const blocking::StatfsFigures& f) {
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
}

}  // namespace

double bytesToGB(std::uint64_t v) {
  // Dividing by a power of two is exact: the only rounding is the conversion.
  return static_cast<double>(v) / 1073741824.0;
}

bool statfsCanMeasure(std::string_view path) { return path.find('\0') == std::string_view::npos; }

StorageInfo getStorage(std::string_view path, blocking::StatfsFn statfs) {
  StorageInfo info;
  // Path's own buffer doubles as the zero-terminated name handed to statfs.
  info.Path.assign(path);
  // A zero byte would silently cut the name short, so the kernel would
  // measure a different path than the one reported.
  if (!statfsCanMeasure(path)) {
    info.Error = sys::errnoText(EINVAL);
    return info;
  }
  blocking::StatfsFigures f;
  if (const int err = statfs(info.Path.c_str(), f); err != 0) {
    info.Error = sys::errnoText(err);
    return info;
  }
  fill(info, f);
  return info;
}

StorageInfo storageFromStatfs(std::string_view path, int error, const blocking::StatfsFigures& figures) {
  StorageInfo info;
  info.Path.assign(path);
  if (error != 0) {
    info.Error = sys::errnoText(error);
  } else {
    fill(info, figures);
  }
  return info;
}

}  // namespace orvane::storage
