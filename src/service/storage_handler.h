#pragma once

#include "http/handler.h"
#include "storage/measure.h"

namespace orvane::service {

// Handler of "/storage": measures every configured path in order and answers
// with the report in a single write. Leaves the status to the write.
void storageHandler(http::Response& w, const http::Request& r);

// The same with every statfs call replaced by `statfs`.
void storageHandler(http::Response& w, const http::Request& r, storage::StatfsFn statfs);

}  // namespace orvane::service
