#include "service/config.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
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

std::vector<std::string> getPaths() {
  // The service never changes its environment, so reading it while other
  // requests do the same is safe.
  const char* env = std::getenv("STORAGE_PATHS");
  const std::string_view value = env != nullptr ? env : "";
  if (value.empty()) return {"/"};

  std::vector<std::string> paths;
  paths.reserve(static_cast<std::size_t>(std::count(value.begin(), value.end(), ',')) + 1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) {
      paths.emplace_back(value.substr(start));
      return paths;
    }
    paths.emplace_back(value.substr(start, comma - start));
    start = comma + 1;
  }
}

std::shared_ptr<const std::vector<std::string>> sharedPaths() {
  struct Parsed {
    std::mutex mutex;
    std::string from;  // the value the list was parsed from
    bool set = false;  // whether STORAGE_PATHS was set then
    std::shared_ptr<const std::vector<std::string>> paths;
  };
  // Never destroyed: threads still serving at exit may ask for it.
  static Parsed& parsed = *new Parsed;
  const char* env = std::getenv("STORAGE_PATHS");
  const std::string_view value = env != nullptr ? env : "";
  const std::lock_guard<std::mutex> lock(parsed.mutex);
  if (!parsed.paths || parsed.set != (env != nullptr) || parsed.from != value) {
    parsed.paths = std::make_shared<const std::vector<std::string>>(getPaths());
    parsed.from.assign(value);
    parsed.set = env != nullptr;
  }
  return parsed.paths;
}

}  // namespace orvane::service
