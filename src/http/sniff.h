#pragma once

#include <string_view>

namespace orvane::http {

// The media type of a body whose handler named none, derived from its first
// bytes (at most 512) by the WHATWG MIME Sniffing rules for a server that
// sends no type: markup and media signatures first, then text or binary.
std::string_view sniffContentType(std::string_view data);

}  // namespace orvane::http
