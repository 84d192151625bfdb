#pragma once

#include <cstdint>
#include <string>

namespace orvane::storage {

// One path's measurement. On failure `Error` holds the error text and every
// number is zero (the doubles positive zero).
struct StorageInfo {
  std::string Path;
  std::uint64_t TotalBytes = 0;
  std::uint64_t UsedBytes = 0;
  std::uint64_t AvailableBytes = 0;
  double TotalGB = 0;
  double UsedGB = 0;
  double AvailableGB = 0;
  double PercentUsed = 0;
  std::string Error;
};

}  // namespace orvane::storage
