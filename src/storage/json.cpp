#include "storage/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <system_error>

namespace orvane::storage {

void appendJsonUint(std::string& out, std::uint64_t v) {
  char buf[20];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void appendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v) || v == 0) {
    // Covers -0 as well, which ECMAScript also writes as "0".
    out.push_back('0');
    return;
  }
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }

  // Scientific form gives the shortest round-trip digits with their exponent
  // in a form that is easy to take apart: "d[.ddd]e±XX".
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* const end = res.ptr;

  char digits[17];  // a double never needs more than 17 significant digits
  int k = 0;
  const char* p = buf;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
  // Skip 'e' and read the signed exponent.
  ++p;
  const bool negExp = *p == '-';
  ++p;
  int e = 0;
  for (; p != end; ++p) e = e * 10 + (*p - '0');
  if (negExp) e = -e;

  const std::string_view d(digits, static_cast<std::size_t>(k));
  if (e >= 0 && e < 21) {
    const auto intDigits = static_cast<std::size_t>(e) + 1;
    if (d.size() <= intDigits) {
      out.append(d);
      out.append(intDigits - d.size(), '0');
    } else {
      out.append(d.substr(0, intDigits));
      out.push_back('.');
      out.append(d.substr(intDigits));
    }
  } else if (e < 0 && e >= -6) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out.append(d);
  } else {
    out.push_back(d[0]);
    if (d.size() > 1) {
      out.push_back('.');
      out.append(d.substr(1));
    }
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    char ebuf[4];
    const auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, e < 0 ? -e : e);
    out.append(ebuf, er.ptr);
  }
}

namespace {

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

constexpr bool inRange(unsigned char b, unsigned char lo, unsigned char hi) {
  return b >= lo && b <= hi;
}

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

void appendEscape(std::string& out, unsigned char b) {
  switch (b) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
  out.append(esc, sizeof esc);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run that needs no attention in one append.
    std::size_t run = i;
    while (run < s.size() && kKinds[static_cast<unsigned char>(s[run])] == kCopy) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;

    const auto b = static_cast<unsigned char>(s[i]);
    if (kKinds[b] == kEscape) {
      appendEscape(out, b);
      ++i;
      continue;
    }
    const std::size_t len = wellFormedLength(s.substr(i));
    if (len == 0) {
      out.append("\\ufffd");
      ++i;
    } else if (len == 3 && b == 0xE2 && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // Line and paragraph separators end a line inside a script, though
      // they are legal in JSON.
      out.append(s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      i += 3;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  out.push_back('"');
}

}  // namespace orvane::storage
