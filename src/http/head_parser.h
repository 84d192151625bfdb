#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/refusal.h"
#include "http/request.h"

namespace orvane::http {

// The request line and header block, their closing empty line included, may
// take this many bytes: 1 MiB and a fixed margin of 4 KiB beyond it. The
// margin is part of the limit, not the size of a read (reads are larger): a
// head is served when it ends within these bytes and refused once this many
// bytes hold no end, however the bytes arrive.
inline constexpr std::size_t kMaxHeadBytes = 1048576 + 4096;

struct BodyFraming {
  enum class Kind { None, Length, Chunked };
  Kind kind = Kind::None;
  std::uint64_t length = 0;  // for Kind::Length
};

struct ParsedHead {
  Request request;
  BodyFraming body;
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

// Where the head at the start of a buffer ends, under kMaxHeadBytes.
struct HeadExtent {
  enum class Status { Complete, Incomplete, TooLarge };
  Status status = Status::Incomplete;
  std::size_t end = 0;  // Complete: bytes of the head, its empty line included
};

// The one place that applies kMaxHeadBytes. `buf` starts with a head
// (leading empty lines already skipped) and may grow between calls while the
// head arrives: `scanned` is 0 for a new head, and an Incomplete answer sets
// it to the bytes already searched, so that the next call over the grown
// buffer resumes there instead of searching the head again from its start.
// Any other answer sets it back to 0.
HeadExtent scanHead(std::string_view buf, std::size_t& scanned);

// Parses one request head at the start of `buf` (leading empty lines already
// skipped). Views in `out.request` point into `buf`.
ParseStatus parseHead(std::string_view buf, ParsedHead& out);

// Parses a head that scanHead found Complete, ending at `headEnd`.
ParseStatus parseCompleteHead(std::string_view buf, std::size_t headEnd, ParsedHead& out);

}  // namespace orvane::http
