#pragma once

#include <cstdint>
#include <string_view>

#include "storage/storage_info.h"

namespace orvane::storage {

// The three statfs figures the measurement reads, each as an unsigned 64-bit
// count.
struct StatfsFigures {
  std::uint64_t bsize = 0;
  std::uint64_t blocks = 0;
  std::uint64_t bavail = 0;
};

// Fills `out` for the zero-terminated `path` and returns 0, or returns the
// error number of the failure.
using StatfsFn = int (*)(const char* path, StatfsFigures& out);

// `v` bytes in gigabytes of 2^30 bytes.
double bytesToGB(std::uint64_t v);

// Measures the file system that holds `path` with one statfs call. Never
// throws for a failed measurement; the failure is carried in `Error`.
StorageInfo getStorage(std::string_view path);

// The same with the statfs call replaced, so the arithmetic and the error
// handling can be exercised with figures no real file system reports.
StorageInfo getStorage(std::string_view path, StatfsFn fn);

}  // namespace orvane::storage
