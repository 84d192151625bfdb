#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "storage/storage_info.h"

namespace orvane::storage {

// Appends the JSON object of one record.
void appendStorageObject(std::string& out, const StorageInfo& info);

// Room for the object of a record of `path` that carries no error. Reserving
// the sum over a report's paths plus 2 means the report's objects never make
// the string grow: every object leaves more than a byte of its room unused,
// enough for the commas and brackets between them.
std::size_t storageObjectRoom(std::string_view path);

// The path an item of a report stands for: a configured path, or the path of
// a record.
inline std::string_view reportedPath(const std::string& path) { return path; }
inline std::string_view reportedPath(const StorageInfo& info) { return info.Path; }

// Appends the whole report: a JSON array of one object per item in order,
// followed by a line feed. `record(item)` gives the item's StorageInfo just
// before its object is written, so the service measures each path there and
// keeps no list of records. A template so that it calls getStorage with no
// indirection.
template <class Item, class Record>
void appendReport(std::string& out, const std::vector<Item>& items, const Record& record) {
  std::size_t need = 2;
  for (const Item& item : items) need += storageObjectRoom(reportedPath(item));
  out.reserve(out.size() + need);

  out.push_back('[');
  bool first = true;
  for (const Item& item : items) {
    if (!first) out.push_back(',');
    first = false;
    appendStorageObject(out, record(item));
  }
  out.append("]\n");
}

// The report of records already measured.
void appendReport(std::string& out, const std::vector<StorageInfo>& records);

}  // namespace orvane::storage
