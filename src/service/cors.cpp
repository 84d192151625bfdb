/*
 * Wraps a handler in a closure that sets headers first, then either ends the request itself or
 * passes it on.
 */
#include "service/cors.h"

#include <utility>

#include "http/request.h"
#include "http/response.h"

namespace orvane::service {

http::Handler cors(http::Handler next) {
  return [next = std::move(next)](http::Response& w, const http::Request& r) {
    // Set before either branch writes, so the preflight answer and whatever `next` sends both
    // carry them.
    w.setHeader("Access-Control-Allow-Origin", "*");
    w.setHeader("Access-Control-Allow-Methods", "GET, OPTIONS");
    w.setHeader("Access-Control-Allow-Headers", "*");
    // Exactly "OPTIONS": the method is case-sensitive.
    if (r.method == "OPTIONS") {
      w.writeHeader(200);
      return;
    }
    next(w, r);
  };
}

}  // namespace orvane::service
