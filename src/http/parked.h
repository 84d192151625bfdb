#pragma once

namespace orvane::http {

class Response;

// An answer that cannot be written yet, which a handler parks in its
// Response (Response::park): a report waiting for blocking calls (the
// design: blocking/blocking_calls.h). Once the handler has returned, the
// server calls start(), on its own thread; the answer then calls
// wake.fn(wake.arg) once, on the server's thread, when it can go on, and
// the server calls resume() there with the response: resume() writes the
// answer and frees it, or parks it again for another wait. Or else, while
// the wait goes on, the server calls drop() because the client has gone:
// then wake is never called, and the answer frees itself.
class Parked {
 public:
  struct Wake {
    void (*fn)(void* arg);
    void* arg;
  };
  virtual void start(Wake wake) = 0;
  virtual void resume(Response& w) = 0;
  virtual void drop() = 0;

 protected:
  ~Parked() = default;
};

}  // namespace orvane::http
