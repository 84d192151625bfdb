#pragma once

#include <string>

namespace orvane::sys {

// The text of operating-system error number `n`: a short lower-case
// description without the number, or "errno <n>" for numbers without a text
// (0, 41, 58, anything from 133 up, and negative numbers).
std::string errnoText(int n);

}  // namespace orvane::sys
