#pragma once

#include "http/handler.h"
#include "storage/measure.h"

namespace orvane::service {

// The service's whole request handling, as the server runs it: the
// cross-origin layer in front of the router, which sends "/health" to
// healthHandler and "/storage" to storageHandler.
http::Handler makeHandler();

// The same, with every statfs call of the report replaced by `statfs`, so
// tests and fuzzers drive the complete chain with figures of their choosing.
http::Handler makeHandler(storage::StatfsFn statfs);

}  // namespace orvane::service
