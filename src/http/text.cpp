#include "http/text.h"

namespace orvane::http {

bool equalsIgnoreCaseWords(const char* a, const char* b, std::size_t size) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const std::uint64_t x = loadWord(a + i);
    const std::uint64_t y = loadWord(b + i);
    if (x != y && asciiLower8(x) != asciiLower8(y)) return false;
  }
  // The last bytes as one word that overlaps the previous one.
  if (i < size) {
    const std::uint64_t x = loadWord(a + size - 8);
    const std::uint64_t y = loadWord(b + size - 8);
    if (x != y && asciiLower8(x) != asciiLower8(y)) return false;
  }
  return true;
}

}  // namespace orvane::http
