#pragma once

#include <cstdint>
#include <string_view>

#include "blocking/statfs_call.h"
#include "storage/storage_info.h"

namespace orvane::storage {

// `v` bytes in gigabytes of 2^30 bytes.
double bytesToGB(std::uint64_t v);

// Measures the file system that holds `path` with one call of `statfs`
// (tests pass figures no real file system reports). Never throws for a failed
// measurement; the failure is carried in `Error`.
StorageInfo getStorage(std::string_view path, blocking::StatfsFn statfs = blocking::statfsFigures);

// The record of `path` from a statfs call made elsewhere: its error number
// (0: none) and its figures.
StorageInfo storageFromStatfs(std::string_view path, int error, const blocking::StatfsFigures& figures);

// False for a path that statfs cannot be asked about: one with a zero byte,
// which would cut the name short.
bool statfsCanMeasure(std::string_view path);

}  // namespace orvane::storage
