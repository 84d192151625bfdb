#include "service/router.h"

#include "http/request.h"
#include "http/response.h"
#include "http/text.h"

namespace orvane::service {
namespace {

// Percent-decodes one segment; a segment with a broken escape stays as sent.
std::string decodeSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::string(s);
    const int hi = http::hexValue(s[i + 1]);
    const int lo = http::hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::string(s);
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::vector<std::string> splitSegments(std::string_view path, bool decode) {
  std::vector<std::string> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view seg = path.substr(0, slash);
    segments.push_back(decode ? decodeSegment(seg) : std::string(seg));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

bool matches(const std::vector<std::string>& pattern, std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const std::size_t slash = path.find('/');
    const std::string_view seg = path.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (last != (i + 1 == pattern.size())) return false;
    if (seg.find('%') == std::string_view::npos ? seg != pattern[i] : decodeSegment(seg) != pattern[i]) {
      return false;
    }
    if (!last) path.remove_prefix(slash + 1);
  }
  return true;
}

// Bytes that may stand in a URI path as they are; others in the redirect
// target are escaped once more, so that a path such as "/\host" cannot turn
// into a reference to another host.
bool keepInLocation(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/%").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void redirect(http::Response& w, const http::Request& r, std::string_view cleaned) {
  const std::string location = locationFor(cleaned, r.rawQuery);
  w.setHeader("Location", location);
  const bool get = r.method == "GET";
  if (get || r.method == "HEAD") w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(307);
  if (get) w.write("<a href=\"" + htmlEscape(location) + "\">Temporary Redirect</a>.\n\n");
}

void notFound(http::Response& w) {
  // No Content-Length to remove: the server owns that header (setHeader
  // ignores it) and adds it once the handler has returned.
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.writeHeader(404);
  w.write("404 page not found\n");
}

}  // namespace

std::string locationFor(std::string_view cleaned, std::string_view rawQuery) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(cleaned.size() + rawQuery.size() + 1);
  for (const char ch : cleaned) {
    const auto c = static_cast<unsigned char>(ch);
    if (keepInLocation(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (!rawQuery.empty()) {
    out.push_back('?');
    out.append(rawQuery);
  }
  return out;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string out;
  out.reserve(path.size() + 1);
  out.push_back('/');
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view seg = path.substr(i, end - i);
    i = end;
    if (seg == ".") continue;
    if (seg == "..") {
      // Drop the last segment, never the leading slash.
      if (out.size() > 1) {
        out.pop_back();  // its trailing slash
        out.erase(out.rfind('/') + 1);
      }
      continue;
    }
    out.append(seg);
    out.push_back('/');
  }
  if (out.size() > 1) out.pop_back();
  if (path.back() == '/' && out != "/") out.push_back('/');
  return out;
}

bool isCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // Each segment after a slash: not empty (but for a trailing slash), not
  // "." and not "..".
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return false;
    if (seg.empty() && slash != std::string_view::npos) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

void Router::handle(std::string pattern, http::Handler handler) {
  routes_.emplace_back(splitSegments(pattern, false), std::move(handler));
}

void Router::serve(http::Response& w, const http::Request& r) const {
  // A lone "*" names no resource. "OPTIONS *" never gets here, the server
  // answers it; any other method with it is refused here, after the
  // cross-origin layer, so that this answer carries that layer's headers
  // like every other answer of the handler.
  if (r.target == "*") {
    if (r.atLeast11()) w.setHeader("Connection", "close");
    w.writeHeader(400);
    return;
  }
  if (r.method != "CONNECT") {
    // A path not in its clean form (repeated slashes, "." or "..") is
    // redirected to it. CONNECT's authority-form target has no path.
    if (!isCleanPath(r.path)) {
      redirect(w, r, cleanPath(r.path));
      return;
    }
  }
  for (const auto& [pattern, handler] : routes_) {
    if (matches(pattern, r.path)) {
      handler(w, r);
      return;
    }
  }
  notFound(w);
}

}  // namespace orvane::service
