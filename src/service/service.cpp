#include "service/service.h"

#include <utility>

#include "http/request.h"
#include "http/response.h"
#include "service/cors.h"
#include "service/health.h"
#include "service/router.h"
#include "service/storage_handler.h"

namespace orvane::service {

http::Handler makeHandler(const Reporting& reporting) {
  Router router;
  router.handle("/health", healthHandler);
  // The reports that wait keep a reference to the handler's own copy.
  router.handle("/storage",
                [reporting](http::Response& w, const http::Request& r) { storageHandler(w, r, reporting); });
  return cors([router = std::move(router)](http::Response& w, const http::Request& r) { router.serve(w, r); });
}

}  // namespace orvane::service
