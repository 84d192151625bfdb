#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "http/parked.h"

namespace orvane::http {

// The answer under construction. Handlers set headers and a status and write
// the body; the server completes the framing when the handler returns.
//
// The body passes through a buffer of kBufferSize bytes: while the whole body
// fits, the answer carries Content-Length; once it grows past the buffer the
// head goes out without a length (chunked for HTTP/1.1, ended by closing the
// connection for HTTP/1.0).
class Response {
 public:
  static constexpr std::size_t kBufferSize = 2048;

  struct Options {
    bool http10 = false;          // answer with HTTP/1.0 framing
    bool head = false;            // HEAD request: no body bytes on the wire
    bool keepAliveAsked = false;  // HTTP/1.0 request carried "Connection: keep-alive"
    bool closeAsked = false;      // request carried "Connection: close" (or the server wants to close)
  };

  // Bytes of the answer are appended to `out`.
  Response(std::string& out, Options options);
  ~Response();
  Response(Response&&) noexcept = default;
  Response& operator=(Response&&) = delete;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // For a handler that cannot answer yet: it parks `answer` (parked.h),
  // which the server goes on with once it has woken it. Call before the
  // first write.
  void park(Parked& answer) { parked_ = &answer; }
  [[nodiscard]] bool awaiting() const { return parked_ != nullptr; }
  // For the server: takes the parked answer out; later answers go to `out`.
  Parked* takeParked() { return std::exchange(parked_, nullptr); }
  [[nodiscard]] Parked* parked() const { return parked_; }
  void answerInto(std::string& out) { out_ = &out; }

  // Replaces every earlier value of `name` (compared case-insensitively).
  // Ignored once the status is set: headers go out with the status. The
  // framing headers (Content-Length, Transfer-Encoding, Date) belong to the
  // server and are ignored; "Connection: close" asks the server to close.
  void setHeader(std::string_view name, std::string_view value);
  [[nodiscard]] std::string_view header(std::string_view name) const;

  // The first status set wins; later calls are ignored.
  void writeHeader(int status);

  // Appends body bytes; the first write without a status gives 200.
  void write(std::string_view bytes);

  // Called by the server once the handler has returned.
  void finish();

  [[nodiscard]] int status() const { return status_; }
  [[nodiscard]] bool headSent() const { return headSent_; }
  // True when the connection must be closed after this answer.
  [[nodiscard]] bool closeAfter() const { return closeAfter_; }

 private:
  void sendHead(bool lengthKnown);
  void emitBody(std::string_view bytes);

  std::string* out_;
  Parked* parked_ = nullptr;
  Options options_;
  // Where the line of header `name` starts in block_, or npos.
  [[nodiscard]] std::size_t findLine(std::string_view name) const;
  void shiftLinesAfter(std::size_t line, std::int64_t by);
  static void cleanValue(char* p, std::size_t size);
  [[nodiscard]] std::string_view block() const { return {block_.data(), blockSize_}; }

  // The handler's headers as they go on the wire, "Name: value\r\n" each,
  // in the order first set: one buffer, no allocation per header. Its
  // first blockSize_ bytes are in use; the rest is room to write into.
  std::string block_;
  std::size_t blockSize_ = 0;
  // Where the first lines start and how long their names are, so that a
  // lookup compares names of its own length only and scans nothing. With
  // more lines than that, lookups scan the block.
  struct Line {
    std::uint32_t start;
    std::uint32_t nameSize;
  };
  static constexpr std::size_t kIndexedLines = 8;
  std::array<Line, kIndexedLines> lines_{};
  std::size_t indexed_ = 0;  // entries of lines_ in use
  std::size_t lineCount_ = 0;
  bool hasContentType_ = false;
  bool handlerClose_ = false;
  std::string body_;
  int status_ = 0;
  bool headSent_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
};

}  // namespace orvane::http
