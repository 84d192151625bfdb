#pragma once

#include <string_view>

#include "http/head_parser.h"

namespace orvane::http {

// The complete answer the server writes for a request it refuses before any
// handler runs; the connection is closed after it.
std::string_view refusalAnswer(Refusal r);

}  // namespace orvane::http
