#include "http/response.h"

#include <charconv>

#include "http/http_date.h"
#include "http/sniff.h"
#include "http/status.h"
#include "http/text.h"

namespace orvane::http {
namespace {

void appendDecimal(std::string& out, std::size_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendHex(std::string& out, std::size_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, r.ptr);
}

}  // namespace

Response::Response(std::string& out, Options options) : out_(out), options_(options) {}

void Response::setHeader(std::string_view name, std::string_view value) {
  if (headSent_ || status_ != 0) return;
  for (auto& h : headers_) {
    if (equalsIgnoreCase(h.first, name)) {
      h.second.assign(value);
      return;
    }
  }
  headers_.emplace_back(name, value);
}

void Response::deleteHeader(std::string_view name) {
  if (headSent_ || status_ != 0) return;
  std::erase_if(headers_, [name](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

std::string_view Response::header(std::string_view name) const {
  for (const auto& h : headers_) {
    if (equalsIgnoreCase(h.first, name)) return h.second;
  }
  return {};
}

void Response::writeHeader(int status) {
  if (status_ == 0) status_ = status;
}

void Response::write(std::string_view bytes) {
  writeHeader(200);
  if (bytes.empty()) return;
  wroteBody_ = true;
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
  sendHead(false);
  emitBody(body_);
  body_.clear();
}

void Response::finish() {
  if (!headSent_) {
    writeHeader(200);
    sendHead(true);
    if (!options_.head) out_.append(body_);
    return;
  }
  if (chunked_ && !options_.head) out_.append("0\r\n\r\n");
}

void Response::emitBody(std::string_view bytes) {
  if (options_.head) return;
  if (chunked_) {
    appendHex(out_, bytes.size());
    out_.append("\r\n");
    out_.append(bytes);
    out_.append("\r\n");
  } else {
    out_.append(bytes);
  }
}

void Response::sendHead(bool lengthKnown) {
  headSent_ = true;
  out_.append(options_.http10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  appendDecimal(out_, static_cast<std::size_t>(status_));
  out_.push_back(' ');
  out_.append(reasonPhrase(status_));
  out_.append("\r\n");

  bool hasContentType = false;
  bool handlerClose = false;
  for (const auto& h : headers_) {
    if (equalsIgnoreCase(h.first, "Content-Type")) hasContentType = true;
    if (equalsIgnoreCase(h.first, "Connection")) {
      // The server decides about persistence; a handler can only ask to close.
      if (equalsIgnoreCase(h.second, "close")) handlerClose = true;
      continue;
    }
    out_.append(h.first);
    out_.append(": ");
    out_.append(h.second);
    out_.append("\r\n");
  }
  if (!hasContentType && !body_.empty()) {
    out_.append("Content-Type: ");
    out_.append(sniffContentType(std::string_view(body_).substr(0, 512)));
    out_.append("\r\n");
  }
  out_.append("Date: ");
  out_.append(httpDate());
  out_.append("\r\n");

  if (lengthKnown) {
    // A HEAD answer names a length only when the handler wrote a body.
    if (!options_.head || !body_.empty()) {
      out_.append("Content-Length: ");
      appendDecimal(out_, body_.size());
      out_.append("\r\n");
    }
  } else if (!options_.http10) {
    chunked_ = true;
    out_.append("Transfer-Encoding: chunked\r\n");
  }

  if (options_.http10) {
    const bool keep = options_.keepAliveAsked && lengthKnown && !options_.closeAsked && !handlerClose;
    if (keep) {
      out_.append("Connection: keep-alive\r\n");
    } else {
      closeAfter_ = true;
    }
  } else if (options_.closeAsked || handlerClose) {
    closeAfter_ = true;
    out_.append("Connection: close\r\n");
  }
  out_.append("\r\n");
}

}  // namespace orvane::http
