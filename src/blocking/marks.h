#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace orvane::blocking {

// The paths marked slow (blocking_calls.h), by their text: any number of
// them, and several spellings of one directory are several paths. Asking
// costs one relaxed load while nothing is marked; otherwise a short lock
// that no holder keeps across a call.
class Marks {
 public:
  [[nodiscard]] bool mayBlock(std::string_view path) const {
    if (count_.load(std::memory_order_relaxed) == 0) return false;
    return contains(path);
  }
  void markSlow(std::string_view path);
  void markFast(std::string_view path) {
    if (count_.load(std::memory_order_relaxed) != 0) clear(path);
  }
  [[nodiscard]] std::size_t count() const noexcept { return count_.load(std::memory_order_relaxed); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  [[nodiscard]] bool contains(std::string_view path) const;
  void clear(std::string_view path);

  mutable std::mutex mu_;
  std::unordered_set<std::string, Hash, std::equal_to<>> paths_;
  std::atomic<std::size_t> count_{0};
};

}  // namespace orvane::blocking
