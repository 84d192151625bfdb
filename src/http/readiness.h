#pragma once

#include <unistd.h>

// io_context first: the reactor's header needs what it declares.
#include <asio/io_context.hpp>
#include <asio/detail/reactor.hpp>
#include <coroutine>
#include <system_error>

namespace orvane::http {

using Reactor = asio::detail::reactor;

// The loop's reactor, with its event polling started: the loop polls only
// once something has started it, which asio's own socket and timer
// services do and a bare Readiness does not.
inline Reactor& reactorOf(asio::io_context& io) {
  Reactor& reactor = asio::use_service<Reactor>(io);
  reactor.init_task();
  return reactor;
}

// Waits for a socket to become readable or writable through the event
// loop's own reactor, without reading anything and without re-arming the
// descriptor: the socket stays registered edge-triggered, an edge that came
// while nobody waited completes the next wait at once, and a wait with no
// such edge costs no system call. A plain async_wait would pay an epoll_ctl
// for every wait, that is for every request on a keep-alive connection. As
// with any edge-triggered socket, the caller waits only once the socket is
// known to be drained (a read or write reported EAGAIN, or the kernel said
// nothing is left to read), or through arm(), which registers the socket
// and waits for it in one step.
class Readiness {
 public:
  Readiness(Reactor& reactor, int fd) : reactor_(reactor), fd_(fd) {}
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;
  ~Readiness() { close(); }

  struct Awaiter {
    Readiness& r;
    int opType;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      r.reactor_.start_op(opType, r.fd_, r.data_, &r.op_.prepare(h), false, true);
    }
    std::error_code await_resume() const noexcept { return r.op_.ec_; }
  };

  // co_await readable() / writable(): an error, or none once the socket may
  // be ready (a spurious wake-up is possible; the caller's next read or write
  // tells).
  Awaiter readable() { return {*this, Reactor::read_op}; }
  Awaiter writable() { return {*this, Reactor::write_op}; }

  // co_await arm(ex): registers the socket and waits until it is readable,
  // for a socket that has not been read yet. The wait is queued before the
  // socket joins the epoll set, so the edge that joining reports for data
  // already there reaches it whichever thread of the loop takes the event,
  // and a socket with nothing to read yet costs no read to find that out.
  // An error (the socket could not be registered) means: close it.
  template <typename Executor>
  struct ArmAwaiter {
    Readiness& r;
    Executor ex;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      r.op_.prepare(h);
      // Another thread may resume the coroutine as soon as the socket is in
      // the epoll set: nothing of the frame is touched after registering.
      r.registered_ = true;
      // A queued wait counts as work of the loop, as start_op counts it.
      ex.on_work_started();
      if (r.reactor_.register_internal_descriptor(Reactor::read_op, r.fd_, r.data_, &r.op_) != 0) {
        // Not in the epoll set, so nobody else sees the wait: abort it; it
        // completes through the loop with operation_aborted.
        r.deregistered_ = true;
        r.reactor_.deregister_descriptor(r.fd_, r.data_, true);
      }
    }
    std::error_code await_resume() const noexcept { return r.op_.ec_; }
  };
  template <typename Executor>
  ArmAwaiter<Executor> arm(Executor ex) {
    return {*this, ex};
  }

  // Makes the registered socket's readiness level-triggered (on) or
  // edge-triggered again (off). Level-triggered, a listening socket can be
  // accepted from once per event: the next event says whether more wait,
  // where edge-triggered it must be accepted from until EAGAIN. Whoever
  // switches it on must keep a wait queued whenever it is not accepting,
  // or the loop sees the same event over and over.
  std::error_code setLevelTriggered(bool on);

  // Registers the socket with the reactor; needed before the first wait.
  std::error_code registerOnce() {
    if (registered_) return {};
    if (const int err = reactor_.register_descriptor(fd_, data_); err != 0) {
      return {err, std::system_category()};
    }
    registered_ = true;
    return {};
  }

  // Closes the socket; pending waits complete with operation_aborted.
  void close() {
    if (fd_ < 0) return;
    if (registered_ && !deregistered_) reactor_.deregister_descriptor(fd_, data_, true);
    ::close(fd_);
    if (registered_) reactor_.cleanup_descriptor_data(data_);
    fd_ = -1;
  }

 private:
  // The reactor operation: "performing" it reports the edge and nothing
  // else, and marks the descriptor exhausted so that the next wait queues
  // for the next edge instead of completing at once again.
  struct Op : asio::detail::reactor_op {
    std::coroutine_handle<> h;
    Op() : reactor_op(std::error_code(), &perform, &complete) {}
    // Readies the operation to resume `waiter`, with no error yet.
    Op& prepare(std::coroutine_handle<> waiter) {
      h = waiter;
      ec_ = std::error_code();
      return *this;
    }
    // The first wait after registerOnce() always completes at once: another
    // thread of the loop may already have taken the edge that registering
    // reported, so only a look at the socket can tell.
    static status perform(reactor_op*) { return done_and_exhausted; }
    static void complete(void* owner, asio::detail::scheduler_operation* base, const std::error_code&,
                         std::size_t) {
      // No owner: the loop is being destroyed; the frame is not resumed.
      if (owner != nullptr) static_cast<Op*>(base)->h.resume();
    }
  };

  Reactor& reactor_;
  int fd_;
  Reactor::per_descriptor_data data_ = nullptr;
  bool registered_ = false;
  bool deregistered_ = false;
  Op op_;
};

}  // namespace orvane::http
