// The report's JSON writers on arbitrary bytes.
// Strings: the result must be valid UTF-8, hold no raw control byte,
// quotation mark, backslash, <, > or &, and decode back to the input wherever
// the input was well-formed UTF-8.
// Numbers: each 8 bytes of the input, taken as a double and as an unsigned
// integer, must give the text of the std::to_chars writer the number writer
// replaced, read back as the same value, and stay within the writer's room.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "../tests/unit/json_number_reference.h"
#include "storage/json.h"

namespace {

bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80                   ? 1
                    : (c >= 0xC2 && c <= 0xDF) ? 2
                    : (c >= 0xE0 && c <= 0xEF) ? 3
                    : (c >= 0xF0 && c <= 0xF4) ? 4
                                               : 0;
    if (n == 0 || i + n > s.size()) return false;
    const auto c1 = n > 1 ? static_cast<unsigned char>(s[i + 1]) : 0x80;
    if (c == 0xE0 && c1 < 0xA0) return false;
    if (c == 0xED && c1 > 0x9F) return false;
    if (c == 0xF0 && c1 < 0x90) return false;
    if (c == 0xF4 && c1 > 0x8F) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// Decodes the writer's escapes; \ufffd decodes to U+FFFD.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    const char e = s[++i];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        const unsigned v = static_cast<unsigned>(std::stoul(std::string(s.substr(i + 1, 4)), nullptr, 16));
        i += 4;
        if (v < 0x80) {
          out.push_back(static_cast<char>(v));
        } else {  // U+2028, U+2029 or U+FFFD: three bytes
          out.push_back(static_cast<char>(0xE0 | (v >> 12)));
          out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
        }
        break;
      }
      default: std::abort();
    }
  }
  return out;
}

void checkNumbers(std::string_view in) {
  using orvane::storage::kJsonNumberRoom;
  for (std::size_t at = 0; at + 8 <= in.size(); at += 8) {
    double v = 0;
    std::memcpy(&v, in.data() + at, sizeof v);
    std::string out;
    orvane::storage::appendJsonNumber(out, v);
    std::string expected;
    orvane::storage::reference::appendJsonNumber(expected, v);
    if (out != expected) std::abort();
    if (out.size() > kJsonNumberRoom) std::abort();
    const double back = std::strtod(out.c_str(), nullptr);
    if (std::isfinite(v) && back != v) std::abort();  // -0 reads back as 0, which compares equal

    std::uint64_t u = 0;
    std::memcpy(&u, in.data() + at, sizeof u);
    out.clear();
    orvane::storage::appendJsonUint(out, u);
    if (out != std::to_string(u)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out;
  orvane::storage::appendJsonString(out, in);
  if (out.size() < 2 || out.front() != '"' || out.back() != '"') std::abort();
  const std::string_view body = std::string_view(out).substr(1, out.size() - 2);
  if (!validUtf8(body)) std::abort();
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c < 0x20 || c == '<' || c == '>' || c == '&') std::abort();
    if (c == '"' && (i == 0 || body[i - 1] != '\\')) std::abort();
  }
  if (validUtf8(in) && unescape(body) != in) std::abort();
  checkNumbers(in);
  return 0;
}
