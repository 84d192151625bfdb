#pragma once

#include "http/handler.h"
#include "net/blocking_pool.h"
#include "sys/statfs_call.h"

namespace orvane::service {

// Handler of "/storage": measures every configured path in order with
// `statfs` and answers with the report in a single write. Leaves the status
// to the write. A path whose file system was lately slow to answer is
// measured by `pool`: the request waits for the pool's next call on it, and
// the other paths are measured once that call is in.
void storageHandler(http::Response& w, const http::Request& r, net::BlockingPool& pool,
                    sys::StatfsFn statfs = sys::statfsFigures);

}  // namespace orvane::service
