#include "http/connection.h"

#include <algorithm>
#include <optional>

#include "http/refusal.h"
#include "http/request.h"
#include "http/response.h"

namespace orvane::http {
namespace {

// Reads a request body and throws it away, however it arrives in pieces.
class BodyDiscard {
 public:
  enum class Result { More, Done, TooLong, Malformed };

  BodyDiscard(const BodyFraming& framing, std::uint64_t limit)
      : chunked_(framing.kind == BodyFraming::Kind::Chunked), remaining_(framing.length), limit_(limit) {}

  // Takes what `data` holds of the body; `used` tells how much.
  Result feed(std::string_view data, std::size_t& used) {
    if (!chunked_) {
      const std::uint64_t take = std::min<std::uint64_t>(remaining_, data.size());
      used = static_cast<std::size_t>(take);
      remaining_ -= take;
      return remaining_ == 0 ? Result::Done : Result::More;
    }
    // Never look past the discard limit, so where it stops does not depend
    // on how the body was split into reads.
    const auto room = static_cast<std::size_t>(limit_ - decoder_.total());
    const auto r = decoder_.feed(data.substr(0, room), used);
    if (r == ChunkedDecoder::Result::Error) return Result::Malformed;
    if (r == ChunkedDecoder::Result::Done) return Result::Done;
    return decoder_.total() >= limit_ ? Result::TooLong : Result::More;
  }

 private:
  bool chunked_;
  std::uint64_t remaining_;  // length-framed: body bytes still to come
  ChunkedDecoder decoder_;   // chunked
  std::uint64_t limit_;
};

// "OPTIONS *" asks about the server itself, not about a resource, so the
// server answers it without calling the handler: its answer carries none of
// the headers that the handler's layers add. Any other method with the
// target "*" is an ordinary request to the handler, which refuses it.
bool isAsteriskOptions(const Request& r) { return r.method == "OPTIONS" && r.target == "*"; }

}  // namespace

// The head is copied out of the read buffer, which the next read reuses, and
// the parsed request's views are moved onto the copy: nothing is parsed twice.
struct Connection::Held {
  Held(const ParsedHead& parsed, std::string_view bytes, const BodyDiscard& b)
      : headBytes(bytes), head(parsed), body(b) {
    head.request.moveViews(bytes, headBytes.data());
  }
  const std::string headBytes;
  ParsedHead head;
  BodyDiscard body;
};

struct Connection::Awaiting {
  Awaiting(Response&& r, bool unread) : response(std::move(r)), unreadInput(unread) {}
  Response response;
  bool unreadInput;
};

Connection::Connection(const Handler& handler) : handler_(handler) {}
Connection::~Connection() {
  if (awaiting_ != nullptr) dropWait();
}

Connection::Next Connection::receive(std::string_view data, std::string& out) {
  std::size_t pos = 0;
  if (pending_.empty()) {
    // Fast path: parse straight from the caller's buffer and keep only an
    // incomplete tail.
    const Next next = process(data, pos, out);
    if ((next == Next::Read || next == Next::Await) && pos < data.size()) {
      pending_.assign(data.substr(pos));
    }
    return next;
  }
  pending_.append(data);
  const Next next = process(pending_, pos, out);
  if (next != Next::Read && next != Next::Await) {
    pending_.clear();
  } else if (pos > 0) {
    pending_.erase(0, pos);
  }
  if (pending_.empty()) {
    std::string().swap(pending_);
    scanned_ = 0;
  }
  return next;
}

Connection::Next Connection::process(std::string_view buf, std::size_t& pos, std::string& out) {
  while (true) {
    const std::optional<Next> stop = held_ ? discardHeldBody(buf, pos, out) : serveNext(buf, pos, out);
    if (stop) return *stop;
  }
}

std::optional<Connection::Next> Connection::discardHeldBody(std::string_view buf, std::size_t& pos, std::string& out) {
  std::size_t used = 0;
  const BodyDiscard::Result r = held_->body.feed(buf.substr(pos), used);
  pos += used;
  if (r == BodyDiscard::Result::Malformed) {
    held_.reset();
    return refuse(Refusal::BadRequest, out);
  }
  if (r == BodyDiscard::Result::More) return Next::Read;
  const bool tooLong = r == BodyDiscard::Result::TooLong;
  const std::unique_ptr<Held> finished = std::move(held_);
  return answerAndGoOn(finished->head, tooLong, pos < buf.size() || tooLong, out);
}

std::optional<Connection::Next> Connection::serveNext(std::string_view buf, std::size_t& pos, std::string& out) {
  pos += leadingEmptyLines(buf.substr(pos));
  if (pos == buf.size()) return Next::Read;
  const std::string_view rest = buf.substr(pos);
  const HeadExtent extent = scanHead(rest, scanned_);
  switch (extent.status) {
    case HeadExtent::Status::Incomplete: return Next::Read;
    case HeadExtent::Status::TooLarge: return refuse(Refusal::HeaderTooLarge, out);
    case HeadExtent::Status::Complete: break;
  }
  ParsedHead head;
  if (parseCompleteHead(rest, extent.end, head) == ParseStatus::Refused) return refuse(head.refusal, out);
  pos += extent.end;
  return readBody(head, rest.substr(0, extent.end), buf, pos, out);
}

std::optional<Connection::Next> Connection::readBody(const ParsedHead& head, std::string_view headBytes,
                                                     std::string_view buf, std::size_t& pos, std::string& out) {
  if (head.body.kind == BodyFraming::Kind::None) return answerAndGoOn(head, false, pos < buf.size(), out);
  // A client that asks for "100 Continue" may hold its body back until it
  // hears from the server. It gets the answer at once and the connection
  // closes, whether or not body bytes have already arrived, so the outcome
  // never depends on how the bytes were split into reads.
  if (head.expectContinue) return answerAndGoOn(head, true, true, out);
  const bool asterisk = isAsteriskOptions(head.request);
  const std::uint64_t limit = asterisk ? kMaxDiscardAsterisk : kMaxDiscard;
  // A length that cannot be discarded is never read: the connection closes
  // after the answer. Ordinary requests close from the limit on; OPTIONS *
  // reads a body of exactly its limit in full.
  if (head.body.kind == BodyFraming::Kind::Length &&
      (asterisk ? head.body.length > limit : head.body.length >= limit)) {
    return answerAndGoOn(head, true, true, out);
  }
  BodyDiscard body(head.body, limit);
  std::size_t used = 0;
  const BodyDiscard::Result r = body.feed(buf.substr(pos), used);
  pos += used;
  if (r == BodyDiscard::Result::Malformed) return refuse(Refusal::BadRequest, out);
  if (r == BodyDiscard::Result::More) {
    // The rest of the body comes in later reads; the answer waits for it.
    held_ = std::make_unique<Held>(head, headBytes, body);
    return Next::Read;
  }
  const bool tooLong = r == BodyDiscard::Result::TooLong;
  return answerAndGoOn(head, tooLong, tooLong || pos < buf.size(), out);
}

std::optional<Connection::Next> Connection::answerAndGoOn(const ParsedHead& head, bool forceClose, bool unreadInput,
                                                          std::string& out) {
  const Next next = answer(head, forceClose, unreadInput, out);
  if (next == Next::Read) return std::nullopt;
  return next;
}

Connection::Next Connection::refuse(Refusal refusal, std::string& out) {
  out.append(refusalAnswer(refusal));
  return Next::CloseLinger;
}

Connection::Next Connection::answer(const ParsedHead& head, bool forceClose, bool unreadInput, std::string& out) {
  const Request& req = head.request;
  Response::Options options;
  options.http10 = !req.atLeast11();
  options.head = req.method == "HEAD";
  options.keepAliveAsked = head.keepAliveAsked;
  options.closeAsked = head.closeAsked || forceClose;
  Response w(out, options);
  if (isAsteriskOptions(req)) {
    w.writeHeader(200);
  } else {
    handler_(w, req);
  }
  if (w.awaiting()) {
    awaiting_ = std::make_unique<Awaiting>(std::move(w), unreadInput);
    return Next::Await;
  }
  w.finish();
  if (!w.closeAfter()) return Next::Read;
  return unreadInput ? Next::CloseLinger : Next::Close;
}

void Connection::startWait(Parked::Wake wake) { awaiting_->response.parked()->start(wake); }

void Connection::dropWait() {
  const std::unique_ptr<Awaiting> dropped = std::move(awaiting_);
  if (Parked* p = dropped->response.takeParked()) p->drop();
}

Connection::Next Connection::resume(std::string& out) {
  Response& w = awaiting_->response;
  w.answerInto(out);
  w.takeParked()->resume(w);
  if (w.awaiting()) return Next::Await;
  const std::unique_ptr<Awaiting> done = std::move(awaiting_);
  done->response.finish();
  if (done->response.closeAfter()) {
    const bool unread = done->unreadInput || !pending_.empty();
    std::string().swap(pending_);
    return unread ? Next::CloseLinger : Next::Close;
  }
  if (pending_.empty()) return Next::Read;
  return receive({}, out);
}

}  // namespace orvane::http
