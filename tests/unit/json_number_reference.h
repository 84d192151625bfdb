#pragma once

// The report's number writer as it was before it wrote Dragonbox digits by
// pointer: the shortest digits from std::to_chars in scientific form, laid
// out the ECMAScript way. Kept as the reference the current writer must
// match byte for byte (unit test, fuzz target) and as the baseline of the
// micro benchmark.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::storage::reference {

inline void appendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v) || v == 0) {
    out.push_back('0');
    return;
  }
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }

  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* const end = res.ptr;

  char digits[17];
  int k = 0;
  const char* p = buf;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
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

}  // namespace orvane::storage::reference
