#pragma once

#include "blocking/pool.h"
#include "blocking/statfs_call.h"
#include "http/handler.h"

namespace orvane::service {

// The service's whole request handling, as the server runs it: the
// cross-origin layer in front of the router, which sends "/health" to
// healthHandler and "/storage" to storageHandler. The report measures with
// `statfs` (tests and fuzzers drive the complete chain with figures of their
// choosing) and leaves paths known to be slow to `pool`.
http::Handler makeHandler(blocking::Pool& pool, blocking::StatfsFn statfs = blocking::statfsFigures);

}  // namespace orvane::service
