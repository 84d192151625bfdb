#pragma once

#include <cstdint>

namespace orvane::blocking {

// The three statfs figures the measurement reads, each as an unsigned 64-bit
// count.
struct StatfsFigures {
  std::uint64_t bsize = 0;
  std::uint64_t blocks = 0;
  std::uint64_t bavail = 0;
};

// Fills `out` for the zero-terminated `path` and returns 0, or returns the
// error number of the failure. The seam where tests put figures of their own.
using StatfsFn = int (*)(const char* path, StatfsFigures& out);

// The real call, marked as a BlockingCall on `path` (blocking_calls.h): statfs on an
// unresponsive network mount can block indefinitely. No retry on EINTR.
int statfsFigures(const char* path, StatfsFigures& out);

}  // namespace orvane::blocking
