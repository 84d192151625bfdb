#pragma once

#include <string>

namespace orvane::service {

// The listen address from PORT: a bare integer gets a colon in front,
// anything else is used as it stands; empty or unset means ":6060".
std::string getPort();

}  // namespace orvane::service
