/*
 * Looks up header fields and rebases a request's views when its bytes move to another buffer.
 */
#include "http/request.h"

#include <cstddef>
#include <functional>
#include <string_view>

#include "http/text.h"

namespace orvane::http {

std::string_view Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return {};
}

void Request::moveViews(std::string_view from, const char* to) {
  const char* const begin = from.data();
  const char* const end = begin + from.size();
  // std::less_equal orders even pointers into unrelated buffers, where a bare <= gives an
  // unspecified result. The end counts as inside, so an empty view just past the last byte moves
  // too.
  const auto move = [&](std::string_view& v) {
    // Views that point elsewhere (an empty default) stay as they are.
    if (std::less_equal<const char*>()(begin, v.data()) && std::less_equal<const char*>()(v.data(), end)) {
      v = std::string_view(to + (v.data() - begin), v.size());
    }
  };
  move(method);
  move(target);
  move(path);
  move(rawQuery);
  for (std::size_t i = 0; i < headers.size(); ++i) {
    HeaderField& h = headers[i];
    move(h.name);
    move(h.value);
  }
}

}  // namespace orvane::http
