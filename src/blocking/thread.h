#pragma once

#include <cstddef>

namespace orvane::blocking {

// Starts a detached thread with a stack of `stackSize` bytes that runs
// fn(arg) under the name `name` (at most 15 characters; what `top -H` and
// /proc/PID/task/TID/comm show), set before fn begins, so that every call
// the thread makes is made under its own name. Returns false when no
// thread could be created (a pids limit, say): never fatal, each caller
// does without (the design: blocking_calls.h).
bool startThread(const char* name, std::size_t stackSize, void (*fn)(void* arg), void* arg) noexcept;

// Names the calling thread (at most 15 characters).
void nameThread(const char* name) noexcept;

}  // namespace orvane::blocking
