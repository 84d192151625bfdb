#include "http/connection.h"

#include <algorithm>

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

}  // namespace

struct Connection::Held {
  explicit Held(const BodyDiscard& b) : body(b) {}
  std::string headBytes;
  ParsedHead head;
  BodyDiscard body;
};

struct Connection::Offloaded {
  explicit Offloaded(Response&& r) : response(std::move(r)) {}
  Response response;
  std::string out;  // what the deferred work writes before the answer completes
  bool unreadInput = false;
};

Connection::Connection(const Handler& handler) : handler_(handler) {}
Connection::~Connection() = default;

Connection::Next Connection::receive(std::string_view data, std::string& out) {
  std::size_t pos = 0;
  if (pending_.empty()) {
    // Fast path: parse straight from the caller's buffer and keep only an
    // incomplete tail.
    const Next next = process(data, pos, out);
    if ((next == Next::Read || next == Next::Offload) && pos < data.size()) {
      pending_.assign(data.substr(pos));
    }
    return next;
  }
  pending_.append(data);
  const Next next = process(pending_, pos, out);
  if (next != Next::Read && next != Next::Offload) {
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
    if (held_) {
      // Discarding the body of a request whose head came earlier.
      std::size_t used = 0;
      const BodyDiscard::Result r = held_->body.feed(buf.substr(pos), used);
      pos += used;
      if (r == BodyDiscard::Result::Malformed) {
        held_.reset();
        out.append(refusalAnswer(Refusal::BadRequest));
        return Next::CloseLinger;
      }
      if (r == BodyDiscard::Result::More) return Next::Read;
      const bool tooLong = r == BodyDiscard::Result::TooLong;
      const std::unique_ptr<Held> finished = std::move(held_);
      const Next next = answer(finished->head, tooLong, pos < buf.size() || tooLong, out);
      if (next != Next::Read) return next;
      continue;
    }

    pos += leadingEmptyLines(buf.substr(pos));
    if (pos == buf.size()) return Next::Read;
    const std::string_view rest = buf.substr(pos);
    const std::size_t window = std::min(rest.size(), kMaxHeadBytes);
    const std::size_t from = scanned_ > 3 && scanned_ <= window ? scanned_ - 3 : 0;
    const std::size_t end = findHeadEnd(rest.substr(0, window), from);
    if (end == std::string_view::npos) {
      if (rest.size() >= kMaxHeadBytes) {
        out.append(refusalAnswer(Refusal::HeaderTooLarge));
        return Next::CloseLinger;
      }
      scanned_ = rest.size();
      return Next::Read;
    }
    scanned_ = 0;

    ParsedHead head;
    if (parseCompleteHead(rest, end, head) == ParseStatus::Refused) {
      out.append(refusalAnswer(head.refusal));
      return Next::CloseLinger;
    }
    pos += end;

    const bool asterisk = head.request.method == "OPTIONS" && head.request.target == "*";
    const std::uint64_t limit = asterisk ? kMaxDiscardAsterisk : kMaxDiscard;
    // A client that asks for "100 Continue" may hold its body back until it
    // hears from the server. It gets the answer at once and the connection
    // closes, whether or not body bytes have already arrived, so the outcome
    // never depends on how the bytes were split into reads.
    if (head.expectContinue && head.body.kind != BodyFraming::Kind::None) {
      return answer(head, true, true, out);
    }
    bool tooLong = false;
    // A length that cannot be discarded is never read: the connection closes
    // after the answer. Ordinary requests close from the limit on; OPTIONS *
    // reads a body of exactly its limit in full.
    if (head.body.kind == BodyFraming::Kind::Length &&
        (asterisk ? head.body.length > limit : head.body.length >= limit)) {
      tooLong = true;
    } else if (head.body.kind != BodyFraming::Kind::None) {
      BodyDiscard body(head.body, limit);
      std::size_t used = 0;
      const BodyDiscard::Result r = body.feed(buf.substr(pos), used);
      pos += used;
      if (r == BodyDiscard::Result::Malformed) {
        out.append(refusalAnswer(Refusal::BadRequest));
        return Next::CloseLinger;
      }
      if (r == BodyDiscard::Result::More) {
        // Keep the head (its views must outlive this buffer) and wait for
        // the rest of the body before answering.
        auto hold = std::make_unique<Held>(body);
        hold->headBytes.assign(rest.substr(0, end));
        parseCompleteHead(hold->headBytes, end, hold->head);
        held_ = std::move(hold);
        return Next::Read;
      }
      tooLong = r == BodyDiscard::Result::TooLong;
    }
    const Next next = answer(head, tooLong, tooLong || pos < buf.size(), out);
    if (next != Next::Read) return next;
  }
}

Connection::Next Connection::answer(const ParsedHead& head, bool forceClose, bool unreadInput,
                                    std::string& out) {
  const Request& req = head.request;
  Response::Options options;
  options.http10 = !req.atLeast11();
  options.head = req.method == "HEAD";
  options.keepAliveAsked = head.keepAliveAsked;
  options.closeAsked = head.closeAsked || forceClose;
  Response w(out, options);
  if (req.method == "OPTIONS" && req.target == "*") {
    w.writeHeader(200);
  } else {
    handler_(w, req);
  }
  if (w.deferred()) {
    offloaded_ = std::make_unique<Offloaded>(std::move(w));
    offloaded_->response.setOutput(offloaded_->out);
    offloaded_->unreadInput = unreadInput;
    return Next::Offload;
  }
  w.finish();
  if (!w.closeAfter()) return Next::Read;
  return unreadInput ? Next::CloseLinger : Next::Close;
}

std::uint64_t Connection::offloadedBlocksOn() const { return offloaded_->response.blocksOn(); }

void Connection::runOffloaded() {
  Response& w = offloaded_->response;
  const Response::Work work = w.takeWork();
  work(w);
}

Connection::Next Connection::resume(std::string& out) {
  const std::unique_ptr<Offloaded> done = std::move(offloaded_);
  out.append(done->out);
  done->response.setOutput(out);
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
