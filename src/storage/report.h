#pragma once

#include <string>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "storage/measure.h"
#include "storage/storage_info.h"

namespace orvane::storage {

// The paths to report, from STORAGE_PATHS, read afresh on each call. Unset or
// empty means "/". Otherwise the value is cut at every comma with nothing
// trimmed or dropped, so empty entries and duplicates stay.
std::vector<std::string> getPaths();

// Appends the JSON object of one record.
void appendStorageObject(std::string& out, const StorageInfo& info);

// Appends the whole report: a JSON array of the records' objects in order,
// followed by a line feed.
void appendReport(std::string& out, const std::vector<StorageInfo>& records);

// Handler of "/storage": measures every configured path in order and answers
// with the report in a single write. Leaves the status to the write.
void storageHandler(http::Response& w, const http::Request& r);

// The same with every statfs call replaced by `statfs`.
void storageHandler(http::Response& w, const http::Request& r, StatfsFn statfs);

}  // namespace orvane::storage
