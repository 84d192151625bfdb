#include "service/service.h"

#include <utility>

#include "http/request.h"
#include "http/response.h"
#include "service/cors.h"
#include "service/health.h"
#include "service/router.h"
#include "service/storage_handler.h"

namespace orvane::service {

http::Handler makeHandler(blocking::Pool& pool, blocking::StatfsFn statfs) {
  Router router;
  router.handle("/health", healthHandler);
  router.handle("/storage",
                [&pool, statfs](http::Response& w, const http::Request& r) { storageHandler(w, r, pool, statfs); });
  return cors([router = std::move(router)](http::Response& w, const http::Request& r) { router.serve(w, r); });
}

}  // namespace orvane::service
