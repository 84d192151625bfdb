#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace orvane::http {

struct HeaderField {
  std::string_view name;
  std::string_view value;  // optional white space around it already removed
};

// One parsed request head. Every view points into the connection's input
// buffer and stays valid while the request is being handled.
struct Request {
  std::string_view method;
  std::string_view target;  // the request target exactly as sent
  std::string_view path;    // encoded path as sent ("" for authority-form)
  std::string_view rawQuery;
  int versionMajor = 1;
  int versionMinor = 1;
  std::vector<HeaderField> headers;

  // True when the request line's version is HTTP/1.1 or any later 1.x.
  [[nodiscard]] bool atLeast11() const { return versionMajor > 1 || versionMinor >= 1; }

  // First value of a header field, compared case-insensitively.
  [[nodiscard]] std::string_view header(std::string_view name) const;
};

}  // namespace orvane::http
