#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::storage {

// Writers for the few JSON value kinds the storage report uses, in two
// forms. The append* functions add the text to `out`. The write* functions
// put it at `p` and return the end of what they wrote, for a caller that
// makes room for a whole record at once: each needs the room named beside
// it, and may leave scratch bytes in that room past the end it returns.

// Decimal digits, no sign: "0" to "18446744073709551615".
inline constexpr std::size_t kJsonUintRoom = 20;
char* writeJsonUint(char* p, std::uint64_t v);
void appendJsonUint(std::string& out, std::uint64_t v);

// The number as ECMAScript's Number::prototype.toString writes it: shortest
// round-trip digits, plain notation from 1e-6 up to below 1e21, exponent
// notation ("1.5e-7", "1e+21") outside that. Non-finite values have no JSON
// form and are written as 0.
inline constexpr std::size_t kJsonNumberRoom = 40;
char* writeJsonNumber(char* p, double v);
void appendJsonNumber(std::string& out, double v);

// A quoted string. Quotation mark, backslash and control bytes are escaped,
// and so are <, > and & and U+2028/U+2029 so the text is safe to embed in
// HTML and script. Well-formed UTF-8 passes unchanged; every byte that does
// not begin a well-formed sequence becomes \ufffd.
constexpr std::size_t jsonStringRoom(std::string_view s) {
  // No input byte takes more than six ("\u003c", "\ufffd"; "\u2028" stands
  // for three).
  return 2 + 6 * s.size();
}
char* writeJsonString(char* p, std::string_view s);
void appendJsonString(std::string& out, std::string_view s);

}  // namespace orvane::storage
