#pragma once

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

}  // namespace orvane::service
