#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace orvane::http {

constexpr char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Eight bytes at once, each ASCII capital made small; every other byte,
// non-ASCII ones included, stays as it is.
constexpr std::uint64_t asciiLower8(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  const std::uint64_t low7 = x & (0x7F * kOnes);
  const std::uint64_t fromA = low7 + (0x80 - 'A') * kOnes;      // high bit: >= 'A'
  const std::uint64_t pastZ = low7 + (0x80 - 'Z' - 1) * kOnes;  // high bit: > 'Z'
  const std::uint64_t capital = fromA & ~pastZ & ~x & (0x80 * kOnes);
  return x | (capital >> 2);
}

// Word-at-a-time tests of eight bytes: exact as yes/no answers.
inline constexpr std::uint64_t kEachByte = 0x0101010101010101;
// Whether any byte of w is below n (n at most 128).
constexpr bool anyByteBelow(std::uint64_t w, std::uint8_t n) {
  return ((w - n * kEachByte) & ~w & (0x80 * kEachByte)) != 0;
}
// Whether any byte of w is b.
constexpr bool anyByteIs(std::uint64_t w, std::uint8_t b) {
  const std::uint64_t x = w ^ (b * kEachByte);
  return ((x - kEachByte) & ~x & (0x80 * kEachByte)) != 0;
}
// The eight bytes at p.
inline std::uint64_t loadWord(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// equalsIgnoreCase for two strings of `size` bytes, eight or more: a word
// at a time. Out of line, so that a compiler that inlines a short literal
// into the caller does not take the word loop for a read past its end.
bool equalsIgnoreCaseWords(const char* a, const char* b, std::size_t size) noexcept;

constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Names are compared on every request: long ones a word at a time.
  if (!std::is_constant_evaluated() && a.size() >= 8) return equalsIgnoreCaseWords(a.data(), b.data(), a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// The value of a hexadecimal digit, or -1.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that may stand in a token (a method or a field name).
inline constexpr std::array<bool, 256> kTokenByte = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

constexpr bool isTokenByte(char c) { return kTokenByte[static_cast<unsigned char>(c)]; }

}  // namespace orvane::http
