#include "storage/json.h"

#include <dragonbox/dragonbox.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace orvane::storage {
namespace {

// Makes `room` bytes at the end of `out`, lets `write` fill the front of
// them and keeps what it wrote.
template <class Write>
void appendWith(std::string& out, std::size_t room, Write write) {
  const std::size_t at = out.size();
  out.resize(at + room);
  char* const end = write(out.data() + at);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

constexpr std::array<char, 200> makePairs() {
  std::array<char, 200> pairs{};
  for (std::size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}

// "00", "01", ... "99" back to back: two digits per division.
constexpr std::array<char, 200> kPairs = makePairs();

constexpr std::array<std::uint64_t, 20> makePowersOf10() {
  std::array<std::uint64_t, 20> powers{};
  std::uint64_t p = 1;
  for (std::uint64_t& x : powers) {
    x = p;
    p *= 10;
  }
  return powers;
}

constexpr std::array<std::uint64_t, 20> kPowersOf10 = makePowersOf10();

// Number of decimal digits of `v`, 1 for 0.
int decimalLength(std::uint64_t v) {
  // 1233 / 4096 is just above log10(2): the guess is the digit count of the
  // smallest number with as many bits, or one less.
  const std::uint64_t w = v | 1;
  const int guess = ((64 - std::countl_zero(w)) * 1233) >> 12;
  return guess + (w >= kPowersOf10[static_cast<std::size_t>(guess)] ? 1 : 0);
}

// The eight decimal digits of n (below 10^8, leading zeros kept) as eight
// ASCII bytes, the first digit in the lowest byte: split into halves of four
// digits, those into pairs, those into digits, all lanes at once. Each
// division is a multiplication that is exact for the range it meets.
static_assert(std::endian::native == std::endian::little, "eightDigits puts the first digit in the lowest byte");
std::uint64_t eightDigits(std::uint32_t n) {
  std::uint64_t v = (n / 10000) | (std::uint64_t{n % 10000} << 32);
  const std::uint64_t hundreds = ((v * 10486) >> 20) & 0x0000007F0000007F;
  v = hundreds | ((v - hundreds * 100) << 16);
  const std::uint64_t tens = ((v * 103) >> 10) & 0x000F000F000F000F;
  v = tens | ((v - tens * 10) << 8);
  return v + 0x3030303030303030;
}

// Writes the decimal digits of `v` so that they end at `end`.
void writeDigits(char* end, std::uint64_t v) {
  // Whole groups of eight from the right, then the rest two at a time.
  while (v >= 100000000) {
    const std::uint64_t q = v / 100000000;
    const std::uint64_t digits = eightDigits(static_cast<std::uint32_t>(v - q * 100000000));
    end -= 8;
    std::memcpy(end, &digits, 8);
    v = q;
  }
  while (v >= 100) {
    const std::uint64_t q = v / 100;
    end -= 2;
    std::memcpy(end, &kPairs[2 * (v - q * 100)], 2);
    v = q;
  }
  if (v >= 10) {
    std::memcpy(end - 2, &kPairs[2 * v], 2);
  } else {
    end[-1] = static_cast<char>('0' + v);
  }
}

// How each byte starts out: copied as is, escaped as ASCII, or the first byte
// of a multi-byte sequence that has to be checked.
enum ByteKind : unsigned char { kCopy, kEscape, kMultiByte };

constexpr std::array<ByteKind, 256> makeKinds() {
  std::array<ByteKind, 256> kinds{};
  for (std::size_t b = 0; b < 256; ++b) {
    if (b < 0x20 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') {
      kinds[b] = kEscape;
    } else if (b >= 0x80) {
      kinds[b] = kMultiByte;
    } else {
      kinds[b] = kCopy;
    }
  }
  return kinds;
}

constexpr std::array<ByteKind, 256> kKinds = makeKinds();

constexpr bool inRange(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Length of the well-formed UTF-8 sequence at the start of `s` (whose first
// byte is 0x80 or above), or 0 when that byte does not begin one. The second
// byte's range rules out overlong forms, surrogates and code points above
// U+10FFFF.
std::size_t wellFormedLength(std::string_view s) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = at(0);
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (inRange(b0, 0xC2, 0xDF)) {
    len = 2;
  } else if (b0 == 0xE0) {
    len = 3;
    lo = 0xA0;
  } else if (inRange(b0, 0xE1, 0xEC) || inRange(b0, 0xEE, 0xEF)) {
    len = 3;
  } else if (b0 == 0xED) {
    len = 3;
    hi = 0x9F;
  } else if (b0 == 0xF0) {
    len = 4;
    lo = 0x90;
  } else if (inRange(b0, 0xF1, 0xF3)) {
    len = 4;
  } else if (b0 == 0xF4) {
    len = 4;
    hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len || !inRange(at(1), lo, hi)) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (!inRange(at(i), 0x80, 0xBF)) return 0;
  }
  return len;
}

char* writeEscape(char* p, unsigned char b) {
  const auto two = [p](char c) {
    p[0] = '\\';
    p[1] = c;
    return p + 2;
  };
  switch (b) {
    case '"': return two('"');
    case '\\': return two('\\');
    case '\b': return two('b');
    case '\f': return two('f');
    case '\n': return two('n');
    case '\r': return two('r');
    case '\t': return two('t');
    default: break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::memcpy(p, "\\u00", 4);
  p[4] = kHex[b >> 4];
  p[5] = kHex[b & 0xF];
  return p + 6;
}

}  // namespace

char* writeJsonUint(char* p, std::uint64_t v) {
  const int n = decimalLength(v);
  writeDigits(p + n, v);
  return p + n;
}

void appendJsonUint(std::string& out, std::uint64_t v) {
  appendWith(out, kJsonUintRoom, [v](char* p) { return writeJsonUint(p, v); });
}

char* writeJsonNumber(char* p, double v) {
  if (!std::isfinite(v) || v == 0) {
    // Covers -0 as well, which ECMAScript also writes as "0".
    *p = '0';
    return p + 1;
  }
  if (v < 0) {
    *p++ = '-';
    v = -v;
  }

  // The shortest digits that read back as v, as an integer and a power of
  // ten, trailing zeros removed: v = digits x 10^exponent.
  const auto dec = jkj::dragonbox::to_decimal(v, jkj::dragonbox::policy::sign::ignore);
  const std::uint64_t digits = dec.significand;
  const int k = decimalLength(digits);
  // Where the decimal point goes: v = 0.d1d2...dk x 10^n.
  const int n = k + dec.exponent;

  if (k <= n && n <= 21) {
    // A whole number: the digits, then zeros up to the point (at most 20).
    writeDigits(p + k, digits);
    std::memset(p + k, '0', 20);
    return p + n;
  }
  if (0 < n && n <= 21) {
    // The point falls inside the digits: move the k - n <= 16 digits after
    // it one place on, as one 16-byte block.
    writeDigits(p + k, digits);
    char fraction[16];
    std::memcpy(fraction, p + n, sizeof fraction);
    std::memcpy(p + n + 1, fraction, sizeof fraction);
    p[n] = '.';
    return p + k + 1;
  }
  if (-6 < n && n <= 0) {
    // "0." and -n zeros (at most 5) before the digits.
    std::memcpy(p, "0.000000", 8);
    char* const start = p + 2 - n;
    writeDigits(start + k, digits);
    return start + k;
  }
  // d[.ddd]e±x: the digits one place on, the first moved back before the
  // point.
  writeDigits(p + 1 + k, digits);
  p[0] = p[1];
  char* q = p + 1;
  if (k > 1) {
    p[1] = '.';
    q = p + k + 1;
  }
  *q++ = 'e';
  int e = n - 1;
  *q++ = e < 0 ? '-' : '+';
  e = e < 0 ? -e : e;  // at most 324
  const int len = e >= 100 ? 3 : e >= 10 ? 2 : 1;
  writeDigits(q + len, static_cast<std::uint64_t>(e));
  return q + len;
}

void appendJsonNumber(std::string& out, double v) {
  appendWith(out, kJsonNumberRoom, [v](char* p) { return writeJsonNumber(p, v); });
}

char* writeJsonString(char* p, std::string_view s) {
  *p++ = '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    const ByteKind kind = kKinds[b];
    if (kind == kCopy) {
      *p++ = s[i++];
      continue;
    }
    if (kind == kEscape) {
      p = writeEscape(p, b);
      ++i;
      continue;
    }
    const std::size_t len = wellFormedLength(s.substr(i));
    if (len == 0) {
      std::memcpy(p, "\\ufffd", 6);
      p += 6;
      ++i;
    } else if (len == 3 && b == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // Line and paragraph separators end a line inside a script, though
      // they are legal in JSON.
      std::memcpy(p, s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029", 6);
      p += 6;
      i += 3;
    } else {
      std::memcpy(p, s.data() + i, len);
      p += len;
      i += len;
    }
  }
  *p++ = '"';
  return p;
}

void appendJsonString(std::string& out, std::string_view s) {
  appendWith(out, jsonStringRoom(s), [s](char* p) { return writeJsonString(p, s); });
}

}  // namespace orvane::storage
