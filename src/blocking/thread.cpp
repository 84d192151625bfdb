/*
 * Starts detached threads, handing each a heap block with its name, function and argument that the
 * new thread frees.
 */
#include "blocking/thread.h"

#include <pthread.h>

#include <new>

namespace orvane::blocking {
namespace {

struct Start {
  const char* name;
  void (*fn)(void*);
  void* arg;
};

void* begin(void* p) {
  // Copied to the stack so that the block is freed before fn, however long that runs.
  const Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  nameThread(start.name);
  start.fn(start.arg);
  return nullptr;
}

}  // namespace

void nameThread(const char* name) noexcept { pthread_setname_np(pthread_self(), name); }

bool startThread(const char* name, std::size_t stackSize, void (*fn)(void* arg), void* arg) noexcept {
  auto* start = new (std::nothrow) Start{name, fn, arg};
  if (start == nullptr) return false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  const int rc = pthread_create(&id, &attr, begin, start);
  pthread_attr_destroy(&attr);
  if (rc == 0) return true;
  // begin() never ran, so the block is still owned here.
  delete start;
  return false;
}

}  // namespace orvane::blocking
