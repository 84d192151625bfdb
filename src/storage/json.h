#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::storage {

// Writers for the few JSON value kinds the storage report uses. Each appends
// to `out` and allocates nothing beyond the growth of `out`.

// Decimal digits, no sign: "0" to "18446744073709551615".
void appendJsonUint(std::string& out, std::uint64_t v);

// The number as ECMAScript's Number::prototype.toString writes it: shortest
// round-trip digits, plain notation from 1e-6 up to below 1e21, exponent
// notation ("1.5e-7", "1e+21") outside that. Non-finite values have no JSON
// form and are written as 0.
void appendJsonNumber(std::string& out, double v);

// A quoted string. Quotation mark, backslash and control bytes are escaped,
// and so are <, > and & and U+2028/U+2029 so the text is safe to embed in
// HTML and script. Well-formed UTF-8 passes unchanged; every byte that does
// not begin a well-formed sequence becomes \ufffd.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace orvane::storage
