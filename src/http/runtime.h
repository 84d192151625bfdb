#pragma once

#include <asio/io_context.hpp>

namespace orvane::http {

// Runs the event loop on the calling thread until it is stopped. While a
// thread of the loop is held in a blocking call (see sys::BlockingCall), a
// monitor lets one more thread take over the loop, so a hung file system
// holds only the requests that wait for it; surplus threads leave again once
// the calls return.
void runLoop(asio::io_context& io);

}  // namespace orvane::http
