#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvane::http {

// Finds where a chunked request body ends, byte by byte as it arrives, so the
// server can discard it and knows exactly where the next request begins.
// Chunk lines must end with CR LF and trailer lines must be well-formed
// fields; anything else is an error rather than a guess, since two readers
// guessing differently is how requests get smuggled.
class ChunkedDecoder {
 public:
  enum class Result { NeedMore, Done, Error };

  // Consumes a prefix of `data`; `consumed` tells how much.
  Result feed(std::string_view data, std::size_t& consumed);

  // Chunk data and framing bytes consumed so far.
  [[nodiscard]] std::uint64_t total() const { return total_; }

 private:
  enum class State {
    Size,
    SizeBlank,
    Extension,
    SizeLf,
    Data,
    DataCr,
    DataLf,
    TrailerStart,
    TrailerName,
    TrailerValue,
    TrailerLf,
    EndLf,
    Done
  };
  State state_ = State::Size;
  std::uint64_t chunkSize_ = 0;
  std::uint64_t remaining_ = 0;
  int digits_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace orvane::http
