#include "service/port.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace orvane::service {
namespace {

// An optional sign and at least one ASCII digit, with a value that fits a
// signed 64-bit integer.
bool isInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  const std::uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  return true;
}

}  // namespace

std::string getPort() {
  const char* env = std::getenv("PORT");
  std::string value = env != nullptr ? env : "";
  if (value.empty()) value = "6060";
  if (isInteger(value)) return ":" + value;
  return value;
}

}  // namespace orvane::service
