#pragma once

#include "http/handler.h"
#include "service/storage_handler.h"

namespace orvane::service {

// The service's whole request handling, as the server runs it: the
// cross-origin layer in front of the router, which sends "/health" to
// healthHandler and "/storage" to storageHandler, which measures as
// `reporting` says (tests and fuzzers drive the complete chain with figures
// of their choosing).
http::Handler makeHandler(const Reporting& reporting);

}  // namespace orvane::service
