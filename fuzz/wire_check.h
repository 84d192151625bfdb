#pragma once

// Checks that a byte stream is a sequence of well-formed HTTP/1.x answers.
// Aborts (so the fuzzer reports it) on anything else.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace orvane::fuzz {

[[noreturn]] inline void fail(const char* why, std::string_view at) {
  std::fprintf(stderr, "malformed answer: %s at: %.*s\n", why, static_cast<int>(at.size() > 200 ? 200 : at.size()),
               at.data());
  std::abort();
}

inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// An answer that carries "X-Head-Request: 1" answers a HEAD request and so
// has no body, whatever its other headers say. `visit` is called for each
// answer with its status code, its header lines (each ending in CRLF) and its
// body as framed on the wire (chunked bodies still in chunks).
template <class Visit>
std::size_t checkAnswers(std::string_view out, const Visit& visit) {
  std::size_t answers = 0;
  while (!out.empty()) {
    const std::size_t headEnd = out.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) fail("head without end", out);
    std::string_view head = out.substr(0, headEnd + 2);
    const std::string_view answer = out;
    out.remove_prefix(headEnd + 4);
    const std::size_t eol = head.find("\r\n");
    const std::string_view status = head.substr(0, eol);
    if (status.size() < 12 || (status.substr(0, 9) != "HTTP/1.1 " && status.substr(0, 9) != "HTTP/1.0 ")) {
      fail("status line", status);
    }
    for (std::size_t i = 9; i < 12; ++i) {
      if (status[i] < '0' || status[i] > '9') fail("status code", status);
    }
    head.remove_prefix(eol + 2);
    const std::string_view fields = head;
    const int code = (status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0');
    long long length = -1;
    bool chunked = false;
    bool headRequest = false;
    while (!head.empty()) {
      const std::size_t e = head.find("\r\n");
      const std::string_view line = head.substr(0, e);
      head.remove_prefix(e + 2);
      const std::size_t colon = line.find(": ");
      if (colon == std::string_view::npos || colon == 0) fail("header line", line);
      for (char c : line) {
        if (c == '\r' || c == '\n' || c == '\0') fail("control byte in header", line);
      }
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = line.substr(colon + 2);
      if (iequals(name, "Content-Length")) {
        if (length >= 0) fail("two lengths", line);
        length = 0;
        for (char c : value) {
          if (c < '0' || c > '9') fail("length digits", line);
          length = length * 10 + (c - '0');
        }
      }
      if (name == "X-Head-Request") headRequest = true;
      if (iequals(name, "Transfer-Encoding")) {
        if (value != "chunked") fail("coding", line);
        chunked = true;
      }
    }
    if (chunked && length >= 0) fail("length and chunked", status);
    ++answers;
    const std::size_t bodyStart = headEnd + 4;
    if (headRequest) {
      visit(code, fields, std::string_view());
      continue;
    }
    if (length >= 0) {
      if (out.size() < static_cast<std::size_t>(length)) fail("short body", status);
      visit(code, fields, out.substr(0, static_cast<std::size_t>(length)));
      out.remove_prefix(static_cast<std::size_t>(length));
    } else if (chunked) {
      while (true) {
        const std::size_t e = out.find("\r\n");
        if (e == std::string_view::npos || e == 0) fail("chunk size line", out);
        std::size_t size = 0;
        for (char c : out.substr(0, e)) {
          const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
          if (v < 0) fail("chunk size", out);
          size = size * 16 + static_cast<std::size_t>(v);
        }
        out.remove_prefix(e + 2);
        if (out.size() < size + 2 || out.substr(size, 2) != "\r\n") fail("chunk data", out);
        out.remove_prefix(size + 2);
        if (size == 0) break;
      }
      visit(code, fields, answer.substr(bodyStart, answer.size() - out.size() - bodyStart));
    } else {
      visit(code, fields, out);
      return answers;  // ended by closing the connection: nothing may follow
    }
  }
  return answers;
}

inline std::size_t checkAnswers(std::string_view out) {
  return checkAnswers(out, [](int, std::string_view, std::string_view) {});
}

// The value of the first header line named `name` (exact case), or nullopt.
inline std::optional<std::string_view> headerValue(std::string_view fields, std::string_view name) {
  while (!fields.empty()) {
    const std::size_t e = fields.find("\r\n");
    const std::string_view line = fields.substr(0, e);
    fields.remove_prefix(e + 2);
    if (line.size() > name.size() + 1 && line.substr(0, name.size()) == name && line.substr(name.size(), 2) == ": ") {
      return line.substr(name.size() + 2);
    }
  }
  return std::nullopt;
}

}  // namespace orvane::fuzz
