/*
 * Walks a chunked body as a state machine whose position lives in the decoder's members, so input
 * may be split between any two bytes and the next call resumes there. Each chunk runs from its hex
 * size line through its data and closing CR LF to the next size line, until a zero size leads into
 * the trailer and the empty line that ends the body. Chunk data is only counted, not stored.
 * Callers must pass the bytes after `consumed` next.
 */
#include "http/chunked.h"

#include "http/text.h"

namespace orvane::http {
namespace {

// Takes an unsigned char because bytes from 0x80 up are accepted, and as a signed char they would
// fail the 0x20 test.
bool isExtensionByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

}  // namespace

ChunkedDecoder::Result ChunkedDecoder::feed(std::string_view data, std::size_t& consumed) {
  std::size_t i = 0;
  // Every return goes through here, keeping total_ in step with `consumed`; BodyDiscard subtracts
  // total() from its limit to size the next call. On an error the offending byte is not counted.
  auto finish = [&](Result r) {
    consumed = i;
    total_ += i;
    return r;
  };
  while (i < data.size()) {
    const char c = data[i];
    switch (state_) {
      case State::Size: {
        const int h = hexValue(c);
        if (h >= 0) {
          // At most 15 hex digits, leading zeros counted, so the size
          // stays below 2^60 and cannot overflow; the server reads far
          // less of any body than such a chunk.
          if (++digits_ > 15) return finish(Result::Error);
          // "1a" gives 1, then 1 * 16 + 10 = 26.
          chunkSize_ = chunkSize_ * 16 + static_cast<std::uint64_t>(h);
          ++i;
        } else if (digits_ == 0) {
          return finish(Result::Error);
        } else if (c == ';') {
          state_ = State::Extension;
          ++i;
        } else if (c == ' ' || c == '\t') {
          state_ = State::SizeBlank;  // blanks may stand before an extension
          ++i;
        } else if (c == '\r') {
          state_ = State::SizeLf;
          ++i;
        } else {
          return finish(Result::Error);
        }
        break;
      }
      case State::SizeBlank:
        if (c == ';') {
          state_ = State::Extension;
        } else if (c != ' ' && c != '\t') {
          return finish(Result::Error);
        }
        ++i;
        break;
      case State::Extension:
        if (c == '\r') {
          state_ = State::SizeLf;
        } else if (!isExtensionByte(static_cast<unsigned char>(c))) {
          return finish(Result::Error);
        }
        ++i;
        break;
      case State::SizeLf:
        if (c != '\n') return finish(Result::Error);
        ++i;
        // Any all-zero size such as "000" is the last chunk, which has no data and no CR LF after
        // it.
        if (chunkSize_ == 0) {
          state_ = State::TrailerStart;
        } else {
          remaining_ = chunkSize_;
          state_ = State::Data;
        }
        break;
      case State::Data: {
        const std::uint64_t avail = data.size() - i;
        // With 10 bytes remaining and 4 available, 4 are skipped and the state stays Data with 6
        // to go.
        const std::uint64_t take = avail < remaining_ ? avail : remaining_;
        i += static_cast<std::size_t>(take);
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::DataCr;
        break;
      }
      case State::DataCr:
        if (c != '\r') return finish(Result::Error);
        state_ = State::DataLf;
        ++i;
        break;
      case State::DataLf:
        if (c != '\n') return finish(Result::Error);
        state_ = State::Size;
        // Without this reset, a size of 3 after a chunk of 5 would read as 0x53, or 83.
        chunkSize_ = 0;
        digits_ = 0;
        ++i;
        break;
      case State::TrailerStart:
        // A CR where a field name could start is the empty line that closes the trailer.
        if (c == '\r') {
          state_ = State::EndLf;
        } else if (isTokenByte(c)) {
          state_ = State::TrailerName;
        } else {
          return finish(Result::Error);
        }
        ++i;
        break;
      case State::TrailerName:
        // A trailer field is read like a header field: a token, then a
        // colon with no blank before it.
        if (c == ':') {
          state_ = State::TrailerValue;
        } else if (!isTokenByte(c)) {
          return finish(Result::Error);
        }
        ++i;
        break;
      case State::TrailerValue:
        if (c == '\r') {
          state_ = State::TrailerLf;
        } else if (!isExtensionByte(static_cast<unsigned char>(c))) {
          return finish(Result::Error);
        }
        ++i;
        break;
      case State::TrailerLf:
        if (c != '\n') return finish(Result::Error);
        state_ = State::TrailerStart;
        ++i;
        break;
      case State::EndLf:
        if (c != '\n') return finish(Result::Error);
        state_ = State::Done;
        ++i;
        // Bytes after this LF stay unconsumed, since they belong to the next request.
        return finish(Result::Done);
      case State::Done: return finish(Result::Done);
    }
  }
  // Reached when the input runs out, including on empty input, which consumes nothing.
  return finish(state_ == State::Done ? Result::Done : Result::NeedMore);
}

}  // namespace orvane::http
