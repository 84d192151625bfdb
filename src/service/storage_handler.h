#pragma once

#include "blocking/pool.h"
#include "blocking/statfs_call.h"
#include "http/handler.h"

namespace orvane::service {

// Handler of "/storage": measures every configured path in order with
// `statfs` and answers with the report in a single write. Leaves the status
// to the write. A path whose file system was lately slow to answer is
// measured by `pool`: the request waits for the pool's next call on it, and
// the other paths are measured once that call is in.
void storageHandler(http::Response& w, const http::Request& r, blocking::Pool& pool,
                    blocking::StatfsFn statfs = blocking::statfsFigures);

}  // namespace orvane::service
