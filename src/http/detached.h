#pragma once

#include <asio/post.hpp>
#include <atomic>
#include <coroutine>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace orvane::http {

// A coroutine that runs on its own and frees itself when it ends: the
// lightest form of "a task of its own" for a connection. It starts through
// the executor (never inline in its creator, so a handler that blocks can
// hold only its own connection) and lets no exception escape.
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

// Suspends until `object.async_wait(what, ...)` completes; yields its error.
template <typename Waitable, typename What>
struct WaitFor {
  Waitable& object;
  What what;
  std::error_code ec{};
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    object.async_wait(what, [this, h](const std::error_code& e) {
      ec = e;
      h.resume();
    });
  }
  std::error_code await_resume() const noexcept { return ec; }
};

// Suspends until `object` is ready for `what` or `timer` expires, whichever
// comes first; yields true when the object became ready. The handler that
// loses the race only touches shared state, never the suspended frame.
template <typename Waitable, typename What, typename Timer>
struct WaitOrExpire {
  struct State {
    std::atomic<bool> done{false};
    bool ready = false;
    std::coroutine_handle<> h;
  };
  Waitable& object;
  What what;
  Timer& timer;
  std::shared_ptr<State> state = std::make_shared<State>();

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    state->h = h;
    object.async_wait(what, [s = state, &t = timer](const std::error_code& e) {
      if (s->done.exchange(true)) return;
      s->ready = !e;
      t.cancel();
      s->h.resume();
    });
    timer.async_wait([s = state, &o = object](const std::error_code&) {
      if (s->done.exchange(true)) return;
      o.cancel();
      s->h.resume();
    });
  }
  bool await_resume() const noexcept { return state->ready; }
};

}  // namespace orvane::http
