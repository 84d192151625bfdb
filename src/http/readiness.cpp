#include "http/readiness.h"

#include <sys/epoll.h>

#include <cerrno>

namespace orvane::http {
namespace {

// The reactor keeps its epoll descriptor to itself and registers every
// socket edge-triggered. Switching one socket to level-triggered needs that
// descriptor: an explicit instantiation may name a private member, so this
// template hands out a pointer to it. Checked at compile time: a reactor
// without that member does not build.
template <auto Member, typename Tag>
struct MemberOf {
  friend constexpr auto memberPointer(Tag) { return Member; }
};
struct EpollFd {
  friend constexpr auto memberPointer(EpollFd);
};
template struct MemberOf<&Reactor::epoll_fd_, EpollFd>;

}  // namespace

std::error_code Readiness::setLevelTriggered(bool on) {
  epoll_event ev{};
  // The events the reactor registers, with or without EPOLLET.
  ev.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | (on ? 0u : static_cast<unsigned>(EPOLLET));
  ev.data.ptr = data_;
  if (::epoll_ctl(reactor_.*memberPointer(EpollFd{}), EPOLL_CTL_MOD, fd_, &ev) != 0) {
    return {errno, std::system_category()};
  }
  return {};
}

}  // namespace orvane::http
