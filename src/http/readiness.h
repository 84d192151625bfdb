#pragma once

#include <unistd.h>

#include <asio/detail/reactor.hpp>
#include <asio/io_context.hpp>
#include <coroutine>
#include <system_error>

namespace orvane::http {

using Reactor = asio::detail::reactor;

// Waits for a socket to become readable or writable through the event
// loop's own reactor, without reading anything and without re-arming the
// descriptor: the socket stays registered edge-triggered, an edge that came
// while nobody waited completes the next wait at once, and a wait with no
// such edge costs no system call. A plain async_wait would pay an epoll_ctl
// for every wait, that is for every request on a keep-alive connection. As
// with any edge-triggered socket, the caller waits only after a read or
// write has reported EAGAIN.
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
      r.op_.h = h;
      r.op_.ec_ = std::error_code();
      r.reactor_.start_op(opType, r.fd_, r.data_, &r.op_, false, true);
    }
    std::error_code await_resume() const noexcept { return r.op_.ec_; }
  };

  // co_await readable() / writable(): an error, or none once the socket may
  // be ready (a spurious wake-up is possible; the caller's next read or write
  // tells).
  Awaiter readable() { return {*this, Reactor::read_op}; }
  Awaiter writable() { return {*this, Reactor::write_op}; }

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
    if (registered_) reactor_.deregister_descriptor(fd_, data_, true);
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
    // The first wait after registering always completes at once: another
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
  Op op_;
};

}  // namespace orvane::http
