#include "service/service.h"

#include <utility>

#include "http/request.h"
#include "http/response.h"
#include "service/cors.h"
#include "service/health.h"
#include "service/router.h"
#include "service/storage_handler.h"

namespace orvane::service {
namespace {

http::Handler withRoutes(http::Handler storage) {
  Router router;
  router.handle("/health", healthHandler);
  router.handle("/storage", std::move(storage));
  return cors([router = std::move(router)](http::Response& w, const http::Request& r) { router.serve(w, r); });
}

}  // namespace

http::Handler makeHandler() {
  return withRoutes([](http::Response& w, const http::Request& r) { storageHandler(w, r); });
}

http::Handler makeHandler(storage::StatfsFn statfs) {
  return withRoutes([statfs](http::Response& w, const http::Request& r) { storageHandler(w, r, statfs); });
}

}  // namespace orvane::service
