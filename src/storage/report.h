#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "storage/storage_info.h"

namespace orvane::storage {

// Appends the JSON object of one record.
void appendStorageObject(std::string& out, const StorageInfo& info);

// Appends the whole report: a JSON array of one object per path, in order,
// followed by a line feed. `record(i)` gives the StorageInfo of paths[i] just
// before its object is written, so the service measures each path there and
// keeps no list of records.
using RecordFn = std::function<StorageInfo(std::size_t i)>;
void appendReport(std::string& out, const std::vector<std::string>& paths, const RecordFn& record);

// Room enough for the report of `paths` when no record carries an error,
// so that a report written object by object grows its string once.
std::size_t reportRoom(const std::vector<std::string>& paths);

// The report of records already measured.
void appendReport(std::string& out, const std::vector<StorageInfo>& records);

}  // namespace orvane::storage
