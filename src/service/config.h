#pragma once

#include <memory>
#include <string>
#include <vector>

// What the environment configures, and the one place that reads it: the
// service takes no arguments and reads no files.
namespace orvane::service {

// The listen address from PORT: a bare integer gets a colon in front,
// anything else is used as it stands; empty or unset means ":6060".
std::string getPort();

// The paths to report, from STORAGE_PATHS, read afresh on each call. Unset or
// empty means "/". Otherwise the value is cut at every comma with nothing
// trimmed or dropped, so empty entries and duplicates stay.
std::vector<std::string> getPaths();

// The same list, read from the environment on each call as getPaths() is,
// but parsed only when STORAGE_PATHS changed since the last call and shared
// by every report made from it: a report parked on a slow path then holds
// a pointer to the list, not a copy of thousands of paths. Safe to call
// from any thread.
std::shared_ptr<const std::vector<std::string>> sharedPaths();

}  // namespace orvane::service
