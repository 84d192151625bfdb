#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/handler.h"

namespace orvane::service {

// Matches literal paths segment by segment, for every method. Paths not in
// clean form are redirected to their clean form; paths that match no route
// get the not-found answer.
class Router {
 public:
  void handle(std::string pattern, http::Handler handler);
  void serve(http::Response& w, const http::Request& r) const;

 private:
  std::vector<std::pair<std::vector<std::string>, http::Handler>> routes_;
};

// The clean form of a request path: one leading slash, no repeated slashes,
// no "." or ".." segments, a trailing slash only where the path had one.
std::string cleanPath(std::string_view path);
// Whether a path is its own clean form, told without building that form.
bool isCleanPath(std::string_view path);

// The redirect target for a cleaned path: the path with every byte that may
// not stand in a URI path escaped as %XX (so "/\\host" cannot read as a
// reference to another host), then "?" and the raw query when there is one.
std::string locationFor(std::string_view cleaned, std::string_view rawQuery);

}  // namespace orvane::service
