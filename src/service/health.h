#pragma once

#include "http/handler.h"

namespace orvane::service {

// The liveness answer: the two bytes "OK".
void healthHandler(http::Response& w, const http::Request& r);

}  // namespace orvane::service
