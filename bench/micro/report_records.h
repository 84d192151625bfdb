#pragma once

// Records like the ones /storage writes: paths of a few bytes, byte counts
// of file systems of many sizes and their figures in GB and percent, and
// every tenth record a failed measurement.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/measure.h"
#include "storage/storage_info.h"

namespace orvane::bench {

inline std::vector<storage::StorageInfo> sampleRecords(std::size_t count) {
  static const char* const kPaths[] = {"/", "/tmp", "/usr", "/var", "/etc", "/proc", "/sys", "/dev", "/run", "/home"};
  std::vector<storage::StorageInfo> records;
  std::uint64_t total = 512ULL * 1024 * 1024 * 1024;
  for (std::size_t i = 0; i < count; ++i) {
    storage::StorageInfo info;
    info.Path = kPaths[i % 10];
    if (i % 10 == 9) {
      // A failed measurement, as a path that does not exist gives.
      info.Path = "/home/nobody/missing";
      info.Error = "no such file or directory";
      records.push_back(info);
      continue;
    }
    info.TotalBytes = total;
    info.AvailableBytes = total / 3 + 12345 * 4096;
    info.UsedBytes = total - info.AvailableBytes;
    info.TotalGB = storage::bytesToGB(info.TotalBytes);
    info.UsedGB = storage::bytesToGB(info.UsedBytes);
    info.AvailableGB = storage::bytesToGB(info.AvailableBytes);
    info.PercentUsed = static_cast<double>(info.UsedBytes) / static_cast<double>(info.TotalBytes) * 100.0;
    records.push_back(info);
    total = total / 2 + 4096 * 7919 * (i + 1);
  }
  return records;
}

}  // namespace orvane::bench
