#include "service/health.h"

#include "http/request.h"
#include "http/response.h"

namespace orvane::service {

void healthHandler(http::Response& w, const http::Request& /*r*/) {
  // Named here rather than left to content sniffing, which would give the
  // same type at a higher price.
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.write("OK");
}

}  // namespace orvane::service
