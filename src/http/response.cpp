/*
 * Builds an answer in memory: header lines gather in block_, body bytes in body_, and sendHead
 * joins the head together in the output string. A body that fits the buffer waits there until
 * finish, when its length is known; a larger one makes write send the head, and later bytes go
 * straight through emitBody. Setting the status freezes the handler's headers, so setHeader has to
 * come before writeHeader or the first write. finish comes last and once, since it adds the
 * ending.
 */
#include "http/response.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include "http/http_date.h"
#include "http/sniff.h"
#include "http/status.h"
#include "http/text.h"

namespace orvane::http {
namespace {

void appendDecimal(std::string& out, std::size_t v) {
  // The largest 64-bit value has 20 decimal digits, so to_chars has room and its error code needs
  // no check.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendHex(std::string& out, std::size_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, r.ptr);
}

// Strings keep their capacity from one answer to the next on a thread, so
// building a typical answer allocates nothing once a thread has warmed up.
constexpr std::size_t kSpareCount = 8;
constexpr std::size_t kSpareCapacity = 16384;

std::vector<std::string>& spareStrings() {
  thread_local std::vector<std::string> spare;
  return spare;
}

std::string takeString() {
  std::vector<std::string>& spare = spareStrings();
  if (spare.empty()) return {};
  std::string s = std::move(spare.back());
  spare.pop_back();
  s.clear();
  return s;
}

void giveString(std::string&& s) {
  std::vector<std::string>& spare = spareStrings();
  // Strings that grew past the limit are freed, so one huge answer does not pin its memory to the
  // thread.
  if (s.capacity() <= kSpareCapacity && spare.size() < kSpareCount) spare.push_back(std::move(s));
}

}  // namespace

Response::Response(std::string& out, Options options)
    : out_(&out), options_(options), block_(takeString()), body_(takeString()) {}

Response::~Response() {
  giveString(std::move(block_));
  giveString(std::move(body_));
}

std::size_t Response::findLine(std::string_view name) const {
  // The two counts are equal only while every line is indexed. A ninth header makes them 8 and 9,
  // and as indexed_ then stops growing, lookups scan from there on.
  if (indexed_ == lineCount_) {
    for (std::size_t i = 0; i < indexed_; ++i) {
      const Line& l = lines_[i];
      if (l.nameSize == name.size() && equalsIgnoreCase(block().substr(l.start, l.nameSize), name)) {
        return l.start;
      }
    }
    return std::string::npos;
  }
  // Lines end in "\r\n" and values hold no line feed, so every line feed
  // ends a line.
  const char* const begin = block_.data();
  const char* const end = begin + blockSize_;
  const char* p = begin;
  while (p < end) {
    const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    // The length test comes first, so the colon is looked for inside this line only. The colon
    // keeps "Content" from matching "Content-Type".
    if (static_cast<std::size_t>(lf - p) > name.size() && p[name.size()] == ':' &&
        equalsIgnoreCase(std::string_view(p, name.size()), name)) {
      return static_cast<std::size_t>(p - begin);
    }
    p = lf + 1;
  }
  return std::string::npos;
}

void Response::setHeader(std::string_view name, std::string_view value) {
  if (headSent_ || status_ != 0) return;
  switch (name.size()) {
    case 4:
      if (equalsIgnoreCase(name, "Date")) return;
      break;
    case 10:
      if (equalsIgnoreCase(name, "Connection")) {
        // The last call decides: a later value other than "close" withdraws the wish. No line is
        // stored, because sendHead writes its own Connection line.
        handlerClose_ = equalsIgnoreCase(value, "close");
        return;
      }
      break;
    case 12:
      if (equalsIgnoreCase(name, "Content-Type")) hasContentType_ = true;
      break;
    case 14:
      if (equalsIgnoreCase(name, "Content-Length")) return;
      break;
    case 17:
      if (equalsIgnoreCase(name, "Transfer-Encoding")) return;
      break;
    default: break;
  }
  const std::size_t line = findLine(name);
  if (line != std::string::npos) {
    // The line keeps its place and its name as first written.
    const std::size_t start = line + name.size() + 2;
    const std::size_t old = block().find("\r\n", start) - start;
    // Dropping the unused room first lets replace move only bytes in use and makes the string's
    // size the new blockSize_.
    block_.resize(blockSize_);
    block_.replace(start, old, value);
    blockSize_ = block_.size();
    cleanValue(block_.data() + start, value.size());
    // Replacing a 3-byte value with a 10-byte one moves the start of each later indexed line by 7.
    shiftLinesAfter(line, static_cast<std::int64_t>(value.size()) - static_cast<std::int64_t>(old));
    return;
  }
  const std::size_t at = blockSize_;
  if (indexed_ == lineCount_ && indexed_ < kIndexedLines && at <= UINT32_MAX && name.size() <= UINT32_MAX) {
    lines_[indexed_++] = {static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(name.size())};
  }
  ++lineCount_;
  // Written in place: a few copies, no string calls.
  const std::size_t size = name.size() + value.size() + 4;
  // With 200 of 256 bytes in use, a 100-byte line does not fit the remaining 56, so the block
  // grows to 512.
  if (block_.size() - blockSize_ < size) {
    block_.resize(std::max(blockSize_ + size, std::max<std::size_t>(256, 2 * block_.size())));
  }
  char* p = block_.data() + blockSize_;
  blockSize_ += size;
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  std::memcpy(p, ": ", 2);
  p += 2;
  std::memcpy(p, value.data(), value.size());
  cleanValue(p, value.size());
  std::memcpy(p + value.size(), "\r\n", 2);
}

void Response::cleanValue(char* p, std::size_t size) {
  // A line break in a value would end the header early: never let one out.
  // Looked for a word at a time: is any byte below 14? Rarely so.
  std::size_t i = 0;
  // Stops at the first suspicious word or with fewer than 8 bytes left. A tab stops it too, so the
  // next loop checks the rest byte by byte.
  for (; i + 8 <= size && !anyByteBelow(loadWord(p + i), '\r' + 1); i += 8) {
  }
  bool found = false;
  for (; i < size; ++i) found |= p[i] == '\r' || p[i] == '\n' || p[i] == '\0';
  if (!found) return;
  // Each bad byte becomes one space, so the length stays the same and no line start moves.
  for (std::size_t j = 0; j < size; ++j) {
    if (p[j] == '\r' || p[j] == '\n' || p[j] == '\0') p[j] = ' ';
  }
}

void Response::shiftLinesAfter(std::size_t line, std::int64_t by) {
  for (std::size_t i = 0; i < indexed_; ++i) {
    if (lines_[i].start > line) lines_[i].start = static_cast<std::uint32_t>(lines_[i].start + by);
  }
}

// The view points into block_, so a later setHeader can invalidate it. An absent header and an
// empty value look the same, and names that setHeader does not store, such as Date, read as
// absent.
std::string_view Response::header(std::string_view name) const {
  const std::size_t line = findLine(name);
  if (line == std::string::npos) return {};
  const std::size_t start = line + name.size() + 2;
  return block().substr(start, block().find("\r\n", start) - start);
}

void Response::writeHeader(int status) {
  if (status_ == 0) status_ = status;
}

void Response::write(std::string_view bytes) {
  writeHeader(200);
  // A chunk of size zero would end a chunked body early, so an empty write only sets the status.
  if (bytes.empty()) return;
  if (headSent_) {
    emitBody(bytes);
    return;
  }
  if (body_.size() + bytes.size() <= kBufferSize) {
    body_.append(bytes);
    return;
  }
  // The body outgrows the buffer: the head goes out now, without a length.
  body_.append(bytes);
  // The new bytes are already in body_, so sendHead can sniff the content type even when this is
  // the first write.
  sendHead(false);
  emitBody(body_);
  body_.clear();
}

void Response::finish() {
  if (!headSent_) {
    writeHeader(200);
    sendHead(true);
    // For HEAD, body_ was still filled and sendHead counted it for Content-Length; only the bytes
    // are held back.
    if (!options_.head) out_->append(body_);
    return;
  }
  if (chunked_ && !options_.head) out_->append("0\r\n\r\n");
}

void Response::emitBody(std::string_view bytes) {
  if (options_.head) return;
  if (chunked_) {
    // The size line is hexadecimal: 3000 bytes go out under "bb8".
    appendHex(*out_, bytes.size());
    out_->append("\r\n");
    out_->append(bytes);
    out_->append("\r\n");
  } else {
    out_->append(bytes);
  }
}

void Response::sendHead(bool lengthKnown) {
  headSent_ = true;
  const std::string_view line = statusLine(status_);
  if (!line.empty()) {
    const std::size_t at = out_->size();
    out_->append(line);
    // The output may already hold earlier bytes, so the digit's place is counted from where this
    // status line starts.
    if (options_.http10) (*out_)[at + kStatusLineMinorDigit] = '0';
  } else {
    out_->append(options_.http10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    appendDecimal(*out_, static_cast<std::size_t>(status_));
    out_->append(" Unknown\r\n");
  }

  out_->append(block());
  if (!hasContentType_ && !body_.empty()) {
    out_->append("Content-Type: ");
    out_->append(sniffContentType(std::string_view(body_).substr(0, 512)));
    out_->append("\r\n");
  }
  out_->append("Date: ");
  out_->append(httpDate());
  out_->append("\r\n");

  if (lengthKnown) {
    // A HEAD answer names a length only when the handler wrote a body.
    if (!options_.head || !body_.empty()) {
      out_->append("Content-Length: ");
      appendDecimal(*out_, body_.size());
      out_->append("\r\n");
    }
  } else if (!options_.http10) {
    chunked_ = true;
    out_->append("Transfer-Encoding: chunked\r\n");
  }

  if (options_.http10) {
    // Without a length, an HTTP/1.0 client learns the body's end only from the close, so
    // keep-alive also needs lengthKnown.
    const bool keep = options_.keepAliveAsked && lengthKnown && !options_.closeAsked && !handlerClose_;
    if (keep) {
      out_->append("Connection: keep-alive\r\n");
    } else {
      closeAfter_ = true;
    }
  } else if (options_.closeAsked || handlerClose_) {
    closeAfter_ = true;
    out_->append("Connection: close\r\n");
  }
  out_->append("\r\n");
}

}  // namespace orvane::http
