#pragma once

#include <asio/post.hpp>
#include <coroutine>
#include <cstdlib>
#include <system_error>

namespace orvane::http {

// A coroutine that runs on its own and frees itself when it ends: the
// lightest form of "a task of its own" for a connection. It starts inline;
// its first step, `co_await StartOn{ex}`, moves it onto the executor, so a
// handler that blocks can hold only its own connection and never its
// creator. No exception escapes it.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::abort(); }
  };
};

// `co_await StartOn{ex}` as a coroutine's first step moves it onto `ex`.
template <typename Executor>
struct StartOn {
  Executor ex;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const { asio::post(ex, [h] { h.resume(); }); }
  void await_resume() const noexcept {}
};

// Suspends until `timer` expires or is cancelled.
template <typename Timer>
struct TimerWait {
  Timer& timer;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    timer.async_wait([h](const std::error_code&) { h.resume(); });
  }
  void await_resume() const noexcept {}
};

}  // namespace orvane::http
