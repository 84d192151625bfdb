#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http/chunked.h"
#include "http/handler.h"
#include "http/head_parser.h"

namespace orvane::http {

// What one connection does with the bytes it receives: it splits them into
// requests, refuses what it cannot serve, discards request bodies, calls the
// handler and frames the answers. It owns no socket, so the same code serves
// the real server, the tests and the fuzzers.
class Connection {
 public:
  // Request bodies are read and thrown away, at most this many bytes, so
  // the connection can be reused. A chunked body that has not ended within
  // them (framing counts), or a declared length of this size or more, closes
  // the connection after the answer.
  static constexpr std::uint64_t kMaxDiscard = 262144;
  // An OPTIONS request for "*" is answered by the server, which reads a body
  // of up to this many bytes in full and keeps the connection; a longer one
  // closes it.
  static constexpr std::uint64_t kMaxDiscardAsterisk = 4096;

  enum class Next {
    Read,          // send what was produced, then wait for more bytes
    Close,         // send what was produced, then close
    CloseLinger,   // send, then close gracefully: the peer may still be sending
    Offload,       // send what was produced, then runOffloaded() and resume()
  };

  explicit Connection(const Handler& handler);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Feeds newly received bytes; answers are appended to `out`.
  Next receive(std::string_view data, std::string& out);

  // After Next::Offload: runs the work that the handler deferred (see
  // Response::defer). It may block, and may run on any thread, as long as
  // nothing else touches the connection meanwhile.
  void runOffloaded();
  // What that work may block on (Response::defer's `blocksOn`).
  [[nodiscard]] std::uint64_t offloadedBlocksOn() const;
  // Then, back where receive() runs: completes that answer, appending it to
  // `out`, and goes on with the bytes that came after its request.
  Next resume(std::string& out);

  // True when no partial request is buffered; an idle connection holds no
  // input memory.
  [[nodiscard]] bool idle() const { return pending_.empty() && !held_ && !offloaded_; }

 private:
  struct Held;       // a parsed head whose body is still arriving
  struct Offloaded;  // an answer whose handler deferred part of its work

  Next process(std::string_view buf, std::size_t& pos, std::string& out);
  Next answer(const ParsedHead& head, bool forceClose, bool unreadInput, std::string& out);

  const Handler& handler_;
  std::string pending_;        // unparsed bytes of an incomplete head
  std::size_t scanned_ = 0;    // bytes of pending_ already searched for the head's end
  std::unique_ptr<Held> held_;
  std::unique_ptr<Offloaded> offloaded_;
};

}  // namespace orvane::http
