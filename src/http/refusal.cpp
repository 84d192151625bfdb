/*
 * Keeps one complete answer per kind of refusal as a string literal joined at compile time, and
 * picks one by enum value. Nothing is built at run time, so the returned view stays valid for the
 * whole program. The answers carry no Content-Length; the body ends where the connection closes.
 */
#include "http/refusal.h"

namespace orvane::http {
namespace {

#define ORVANE_PLAIN_HEAD "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
// All three arguments must be string literals, since only adjacent literals are joined. The text
// goes out twice: the malformed Host answer has "400 Bad Request: malformed Host header" both in
// its status line and as its body.
#define ORVANE_DETAIL(code, reason, detail) \
  "HTTP/1.1 " code " " reason ": " detail "\r\n" ORVANE_PLAIN_HEAD code " " reason ": " detail

constexpr std::string_view kTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n" ORVANE_PLAIN_HEAD "431 Request Header Fields Too Large";
constexpr std::string_view kVersion =
    ORVANE_DETAIL("505", "HTTP Version Not Supported", "unsupported protocol version");
constexpr std::string_view kMissingHost = ORVANE_DETAIL("400", "Bad Request", "missing required Host header");
constexpr std::string_view kMalformedHost = ORVANE_DETAIL("400", "Bad Request", "malformed Host header");
constexpr std::string_view kHeaderName = ORVANE_DETAIL("400", "Bad Request", "invalid header name");
constexpr std::string_view kHeaderValue = ORVANE_DETAIL("400", "Bad Request", "invalid header value");
constexpr std::string_view kTransferEncoding =
    "HTTP/1.1 501 Not Implemented\r\n" ORVANE_PLAIN_HEAD "Unsupported transfer encoding";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\n" ORVANE_PLAIN_HEAD "400 Bad Request";

#undef ORVANE_DETAIL
#undef ORVANE_PLAIN_HEAD

}  // namespace

std::string_view refusalAnswer(Refusal r) {
  switch (r) {
    case Refusal::HeaderTooLarge: return kTooLarge;
    case Refusal::VersionNotSupported: return kVersion;
    case Refusal::MissingHost: return kMissingHost;
    case Refusal::MalformedHost: return kMalformedHost;
    case Refusal::InvalidHeaderName: return kHeaderName;
    case Refusal::InvalidHeaderValue: return kHeaderValue;
    case Refusal::UnsupportedTransferEncoding: return kTransferEncoding;
    // None has no answer of its own and shares the plain 400.
    case Refusal::BadRequest:
    case Refusal::None: break;
  }
  return kBadRequest;
}

}  // namespace orvane::http
