#pragma once

#include <string_view>

namespace orvane::http {

// Why the server refuses a request before any handler runs.
enum class Refusal {
  None,
  HeaderTooLarge,               // 431
  VersionNotSupported,          // 505 "unsupported protocol version"
  MissingHost,                  // 400 "missing required Host header"
  MalformedHost,                // 400 "malformed Host header"
  InvalidHeaderName,            // 400 "invalid header name"
  InvalidHeaderValue,           // 400 "invalid header value"
  UnsupportedTransferEncoding,  // 501
  BadRequest,                   // plain 400
};

// The complete answer the server writes for a request it refuses before any
// handler runs; the connection is closed after it.
std::string_view refusalAnswer(Refusal r);

}  // namespace orvane::http
