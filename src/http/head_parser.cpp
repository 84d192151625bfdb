#include "http/head_parser.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "http/text.h"

namespace orvane::http {
namespace {

constexpr std::array<bool, 256> makeHostTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = true;
  // unreserved, sub-delims, ':' for the port, brackets for IPv6 literals and
  // '%' for zone identifiers and escapes.
  for (char c : std::string_view("-._~!$&'()*+,;=:[]%")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr auto kHostChar = makeHostTable();

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!kTokenByte[c]) return false;
  }
  return true;
}

bool isValidFieldValue(std::string_view s) {
  // A word at a time while no byte is a control byte; from the first word
  // that has one (a tab, most likely, which may stand), byte by byte.
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    const std::uint64_t w = loadWord(s.data() + i);
    if (anyByteBelow(w, 0x20) || anyByteIs(w, 0x7f)) break;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool isValidHost(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!kHostChar[c]) return false;
  }
  return true;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls fn for each comma-separated element of a header list value, trimmed.
template <typename Fn>
void forEachListElement(std::string_view value, Fn&& fn) {
  while (true) {
    const std::size_t comma = value.find(',');
    fn(trimOws(value.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

bool parseDecimal(std::string_view s, std::uint64_t& out) {
  if (s.empty() || s.size() > 18) return false;  // below 10^18: never overflows
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = v;
  return true;
}

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Splits the request target into path and query. Returns false when the
// target has none of the forms a server accepts.
bool splitTarget(Request& req, bool isConnect) {
  std::string_view t = req.target;
  if (t == "*") {
    req.path = t;
    return true;
  }
  if (t.front() != '/') {
    const std::size_t colon = t.find(':');
    const bool absolute = colon != std::string_view::npos && colon > 0 && t.substr(colon, 3) == "://" &&
                          ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'));
    bool schemeOk = absolute;
    for (std::size_t i = 0; schemeOk && i < colon; ++i) schemeOk = isSchemeChar(t[i]);
    if (schemeOk) {
      t.remove_prefix(colon + 3);
      const std::size_t pathStart = t.find_first_of("/?");
      t = pathStart == std::string_view::npos ? std::string_view() : t.substr(pathStart);
    } else if (isConnect) {
      req.path = {};
      return true;
    } else {
      return false;
    }
  }
  const std::size_t q = t.find('?');
  if (q == std::string_view::npos) {
    req.path = t;
  } else {
    req.path = t.substr(0, q);
    req.rawQuery = t.substr(q + 1);
  }
  return true;
}

ParseStatus refuse(ParsedHead& out, Refusal r) {
  out.refusal = r;
  return ParseStatus::Refused;
}

// The next line of `head`, without its line end; `head` moves past it.
std::string_view takeLine(std::string_view& head) {
  const std::size_t lf = head.find('\n');
  std::string_view line = head.substr(0, lf);
  head.remove_prefix(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Request line: method SP target SP version, single blanks. `preface` tells
// that it was the HTTP/2 connection preface.
Refusal parseRequestLine(std::string_view line, ParsedHead& out, bool& preface) {
  Request& req = out.request;
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return Refusal::BadRequest;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Refusal::BadRequest;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!isToken(req.method) || req.target.empty()) return Refusal::BadRequest;
  std::size_t i = 0;
  for (; i + 8 <= req.target.size(); i += 8) {
    const std::uint64_t w = loadWord(req.target.data() + i);
    if (anyByteBelow(w, 0x21) || anyByteIs(w, 0x7f)) return Refusal::BadRequest;
  }
  for (; i < req.target.size(); ++i) {
    const auto c = static_cast<unsigned char>(req.target[i]);
    if (c <= 0x20 || c == 0x7f) return Refusal::BadRequest;
  }
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return Refusal::BadRequest;
  }
  req.versionMajor = version[5] - '0';
  req.versionMinor = version[7] - '0';
  preface = req.method == "PRI" && req.target == "*" && version == "HTTP/2.0";
  if (preface) {
    // The HTTP/2 connection preface: answered as an HTTP/1.1 request for "*"
    // and the connection closed; no HTTP/2 is spoken.
    req.versionMajor = 1;
    req.versionMinor = 1;
    out.closeAsked = true;
  } else if (req.versionMajor != 1) {
    return Refusal::VersionNotSupported;
  }
  if (!splitTarget(req, req.method == "CONNECT")) return Refusal::BadRequest;
  return Refusal::None;
}

// Field lines up to the empty line that ends the head. Every line is split
// before any name or value is judged, so a malformed line outranks a bad
// name, and a bad name a bad value, wherever each stands.
Refusal parseFieldLines(std::string_view head, HeaderList& headers) {
  while (!head.empty()) {
    const std::string_view field = takeLine(head);
    if (field.empty()) break;                                                       // the empty line that ends the head
    if (field.front() == ' ' || field.front() == '\t') return Refusal::BadRequest;  // obsolete line folding
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return Refusal::BadRequest;
    headers.push_back({field.substr(0, colon), trimOws(field.substr(colon + 1))});
  }
  for (const auto& h : headers) {
    if (!isToken(h.name)) return Refusal::InvalidHeaderName;
  }
  for (const auto& h : headers) {
    if (!isValidFieldValue(h.value)) return Refusal::InvalidHeaderValue;
  }
  return Refusal::None;
}

// What the server itself reads from the fields: Host, the connection's
// keep-alive wishes, Expect, and the body's framing.
Refusal readFieldMeanings(ParsedHead& out, bool preface) {
  const Request& req = out.request;
  int hosts = 0;
  bool sawLength = false;
  bool sawTransferEncoding = false;
  int codings = 0;
  bool chunkedOnly = true;
  bool lengthOk = true;
  std::uint64_t length = 0;
  for (const auto& h : req.headers) {
    if (equalsIgnoreCase(h.name, "Host")) {
      ++hosts;
      if (!isValidHost(h.value)) return Refusal::MalformedHost;
    } else if (equalsIgnoreCase(h.name, "Connection")) {
      forEachListElement(h.value, [&](std::string_view token) {
        if (equalsIgnoreCase(token, "close")) out.closeAsked = true;
        if (equalsIgnoreCase(token, "keep-alive")) out.keepAliveAsked = true;
      });
    } else if (equalsIgnoreCase(h.name, "Content-Length")) {
      // Repeated lengths are accepted only when every one is the same number.
      forEachListElement(h.value, [&](std::string_view token) {
        std::uint64_t v = 0;
        if (!parseDecimal(token, v) || (sawLength && v != length)) lengthOk = false;
        length = v;
        sawLength = true;
      });
    } else if (equalsIgnoreCase(h.name, "Transfer-Encoding")) {
      sawTransferEncoding = true;
      forEachListElement(h.value, [&](std::string_view token) {
        ++codings;
        if (!equalsIgnoreCase(token, "chunked")) chunkedOnly = false;
      });
    } else if (equalsIgnoreCase(h.name, "Expect")) {
      if (equalsIgnoreCase(h.value, "100-continue")) out.expectContinue = true;
    }
  }
  if (hosts > 1) return Refusal::BadRequest;
  if (hosts == 0 && req.atLeast11() && req.method != "CONNECT" && !preface) return Refusal::MissingHost;
  if (sawTransferEncoding) {
    if (codings != 1 || !chunkedOnly) return Refusal::UnsupportedTransferEncoding;
    // A length beside a transfer coding is the classic smuggling form:
    // refuse rather than pick one of the two framings.
    if (sawLength) return Refusal::BadRequest;
    out.body.kind = BodyFraming::Kind::Chunked;
    if (!req.atLeast11()) out.closeAsked = true;
  } else if (sawLength) {
    if (!lengthOk) return Refusal::BadRequest;
    if (length > 0) {
      out.body.kind = BodyFraming::Kind::Length;
      out.body.length = length;
    }
  }
  return Refusal::None;
}

}  // namespace

std::size_t leadingEmptyLines(std::string_view buf) {
  std::size_t i = 0;
  while (i < buf.size()) {
    if (buf[i] == '\n') {
      i += 1;
    } else if (buf[i] == '\r' && i + 1 < buf.size() && buf[i + 1] == '\n') {
      i += 2;
    } else {
      break;
    }
  }
  return i;
}

std::size_t findHeadEnd(std::string_view buf, std::size_t from) {
  // The head ends with an empty line: LF LF or LF CR LF.
  std::size_t i = from;
  while (true) {
    const void* p = std::memchr(buf.data() + i, '\n', buf.size() - i);
    if (p == nullptr) return std::string_view::npos;
    const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(p) - buf.data());
    if (lf + 1 < buf.size() && buf[lf + 1] == '\n') return lf + 2;
    if (lf + 2 < buf.size() && buf[lf + 1] == '\r' && buf[lf + 2] == '\n') return lf + 3;
    i = lf + 1;
  }
}

HeadExtent scanHead(std::string_view buf, std::size_t& scanned) {
  const std::size_t window = std::min(buf.size(), kMaxHeadBytes);
  // An end may straddle the last search's edge: step back over the bytes
  // that could start it.
  const std::size_t from = scanned > 3 && scanned <= window ? scanned - 3 : 0;
  const std::size_t end = findHeadEnd(buf.substr(0, window), from);
  if (end != std::string_view::npos) {
    scanned = 0;
    return {HeadExtent::Status::Complete, end};
  }
  if (buf.size() >= kMaxHeadBytes) {
    scanned = 0;
    return {HeadExtent::Status::TooLarge, 0};
  }
  scanned = buf.size();
  return {HeadExtent::Status::Incomplete, 0};
}

ParseStatus parseHead(std::string_view buf, ParsedHead& out) {
  std::size_t scanned = 0;
  const HeadExtent extent = scanHead(buf, scanned);
  switch (extent.status) {
    case HeadExtent::Status::Incomplete: return ParseStatus::Incomplete;
    case HeadExtent::Status::TooLarge: return refuse(out, Refusal::HeaderTooLarge);
    case HeadExtent::Status::Complete: break;
  }
  return parseCompleteHead(buf, extent.end, out);
}

ParseStatus parseCompleteHead(std::string_view buf, std::size_t headEnd, ParsedHead& out) {
  out = ParsedHead{};
  std::string_view head = buf.substr(0, headEnd);
  bool preface = false;
  Refusal refusal = parseRequestLine(takeLine(head), out, preface);
  if (refusal == Refusal::None) refusal = parseFieldLines(head, out.request.headers);
  if (refusal == Refusal::None) refusal = readFieldMeanings(out, preface);
  if (refusal != Refusal::None) return refuse(out, refusal);
  return ParseStatus::Complete;
}

}  // namespace orvane::http
