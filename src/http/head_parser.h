#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/request.h"

namespace orvane::http {

// Request line and header block may take this many bytes: 1 MiB plus the
// 4 KiB that the server may read ahead.
inline constexpr std::size_t kMaxHeadBytes = 1048576 + 4096;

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

struct BodyFraming {
  enum class Kind { None, Length, Chunked };
  Kind kind = Kind::None;
  std::uint64_t length = 0;  // for Kind::Length
};

struct ParsedHead {
  Request request;
  BodyFraming body;
  std::size_t headLength = 0;  // bytes of the request line and header block
  Refusal refusal = Refusal::None;
  bool closeAsked = false;      // "Connection: close", or a form that must not be reused
  bool keepAliveAsked = false;  // "Connection: keep-alive"
  bool expectContinue = false;  // "Expect: 100-continue"
};

enum class ParseStatus { Incomplete, Complete, Refused };

// Bytes of empty lines in front of a request line, which are skipped.
std::size_t leadingEmptyLines(std::string_view buf);

// Offset just past the empty line that ends the head, or npos. `from` lets a
// caller resume a search over a growing buffer.
std::size_t findHeadEnd(std::string_view buf, std::size_t from = 0);

// Parses one request head at the start of `buf` (leading empty lines already
// skipped). Views in `out.request` point into `buf`.
ParseStatus parseHead(std::string_view buf, ParsedHead& out);

// Parses a head already known to end at `headEnd` (as findHeadEnd gave).
ParseStatus parseCompleteHead(std::string_view buf, std::size_t headEnd, ParsedHead& out);

}  // namespace orvane::http
