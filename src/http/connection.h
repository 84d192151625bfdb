#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/chunked.h"
#include "http/handler.h"
#include "http/head_parser.h"
#include "http/response.h"

namespace orvane::http {

// What one connection does with the bytes it receives: it splits them into
// requests, refuses what it cannot serve, discards request bodies, calls the
// handler and frames the answers. It owns no socket, so the same code serves
// the real server, the tests and the fuzzers.
class Connection {
 public:
  // Request bodies are read and thrown away so the connection can be
  // reused. A declared length below this is read; a length of this or more
  // is not read at all, and the connection closes after the answer. A
  // chunked body is read for this many bytes at most, framing included: one
  // that ends on or before the last of them keeps the connection, one that
  // has not ended by then closes it.
  static constexpr std::uint64_t kMaxDiscard = 262144;
  // The same for "OPTIONS *", which the server answers itself, with one
  // difference: a declared length of exactly this is read too, and only a
  // longer one closes the connection. Chunked bodies as above.
  static constexpr std::uint64_t kMaxDiscardAsterisk = 4096;

  enum class Next {
    Read,         // send what was produced, then wait for more bytes
    Close,        // send what was produced, then close
    CloseLinger,  // send, then close gracefully: the peer may still be sending
    Await,        // send what was produced, then startWait(); resume() once woken
  };

  explicit Connection(const Handler& handler);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Feeds newly received bytes; answers are appended to `out`.
  Next receive(std::string_view data, std::string& out);

  // After Next::Await: starts the wait of the parked answer (parked.h);
  // `wake` is called on the server's thread once it is over.
  void startWait(Parked::Wake wake);
  // Then: goes on with that answer, appending it to `out`; Next::Await when
  // it waits again, else the answer is complete and the connection goes on
  // with the bytes that came after its request.
  Next resume(std::string& out);
  // Or, while the wait goes on: the client has gone; the answer is dropped.
  void dropWait();

  // True when no partial request is buffered; an idle connection holds no
  // input memory.
  [[nodiscard]] bool idle() const { return pending_.empty() && !held_ && !awaiting_; }

 private:
  struct Held;      // a parsed head whose body is still arriving
  struct Awaiting;  // an answer whose handler awaits blocking calls

  // Serves the requests in buf from pos on, moving pos past what it used,
  // until one of the steps below stops it with what to do next. Each step
  // returns no value when the next request may follow at once.
  Next process(std::string_view buf, std::size_t& pos, std::string& out);
  std::optional<Next> discardHeldBody(std::string_view buf, std::size_t& pos, std::string& out);
  std::optional<Next> serveNext(std::string_view buf, std::size_t& pos, std::string& out);
  std::optional<Next> readBody(const ParsedHead& head, std::string_view headBytes, std::string_view buf,
                               std::size_t& pos, std::string& out);
  std::optional<Next> answerAndGoOn(const ParsedHead& head, bool forceClose, bool unreadInput, std::string& out);
  Next answer(const ParsedHead& head, bool forceClose, bool unreadInput, std::string& out);
  static Next refuse(Refusal refusal, std::string& out);

  const Handler& handler_;
  std::string pending_;      // unparsed bytes of an incomplete head
  std::size_t scanned_ = 0;  // bytes of pending_ already searched for the head's end
  std::unique_ptr<Held> held_;
  std::unique_ptr<Awaiting> awaiting_;
};

}  // namespace orvane::http
