#pragma once

#include <ctime>
#include <string_view>

namespace orvane::http {

// The current time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"),
// formatted once per second per thread.
std::string_view httpDate();

// The IMF-fixdate of a given time.
void formatHttpDate(std::time_t t, char (&buf)[29]);

}  // namespace orvane::http
