#pragma once

#include "http/handler.h"
#include "net/event_loop.h"
#include "net/task.h"

namespace orvane::net {

// A connection task's place in the list of live ones.
struct LiveLink {
  LiveLink* prev = nullptr;
  LiveLink* next = nullptr;
};

// What a connection task needs besides its socket.
struct ServeContext {
  EventLoop& loop;
  const http::Handler& handler;
  // Never read: it keeps the accept loop's frame, else known only to the
  // kernel's epoll set, in sight of leak checkers.
  void* acceptFrame = nullptr;
  // The live connection tasks, for the same reason: while a task waits, its
  // frame is reachable from here, not only from inside the kernel. Touched
  // on the loop's thread only.
  LiveLink live;
};

// Serves one accepted, non-blocking socket until the connection ends, then
// closes it. Starts inline and returns at its first wait.
Task serveConnection(ServeContext& ctx, int fd);

}  // namespace orvane::net
