#pragma once

#include "http/handler.h"

namespace orvane::service {

// Wraps `next` in the cross-origin layer: every answer carries permissive
// cross-origin headers and every OPTIONS request is answered at once.
http::Handler cors(http::Handler next);

}  // namespace orvane::service
