#pragma once

#include "blocking/pool.h"
#include "blocking/statfs_call.h"
#include "http/handler.h"
#include "net/event_loop.h"

namespace orvane::service {

// What the report needs besides the request: the loop that its parked
// reports go on in, the pool that makes the calls on slow paths, and the
// statfs it measures with (tests pass figures of their own).
struct Reporting {
  net::EventLoop& loop;
  blocking::Pool& pool;
  blocking::StatfsFn statfs = blocking::statfsFigures;
};

// Handler of "/storage": measures every configured path in list order and
// answers with the report in a single write; leaves the status to the
// write. A path marked slow is measured by the pool, while the report
// waits parked; a long report parks for a moment every 2 ms while others
// wait for the loop (the design: blocking/blocking_calls.h).
void storageHandler(http::Response& w, const http::Request& r, const Reporting& reporting);

}  // namespace orvane::service
