// Preloaded into the service by a reliability test: accept4 fails with EPERM
// (an error that is not temporary, so serving ends) once the file named by
// ORVANE_ACCEPT_FAILS exists.

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern "C" int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  using Accept4 = int (*)(int, sockaddr*, socklen_t*, int);
  static const auto real = reinterpret_cast<Accept4>(dlsym(RTLD_NEXT, "accept4"));
  const char* trigger = std::getenv("ORVANE_ACCEPT_FAILS");
  if (trigger != nullptr && ::access(trigger, F_OK) == 0) {
    errno = EPERM;
    return -1;
  }
  return real(fd, addr, len, flags);
}
