#pragma once

#include <coroutine>
#include <cstdlib>

namespace orvane::net {

// A coroutine that runs on its own and frees itself when it ends: the
// lightest form of "a task of its own" for a connection. It starts inline,
// runs until its first wait, and is resumed by the event loop from then on.
// No exception escapes it.
struct Task {
  struct promise_type {
    Task get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::abort(); }
  };
};

}  // namespace orvane::net
