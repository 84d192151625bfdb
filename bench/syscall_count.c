// Counts the system calls a server makes, by wrapping the libc calls it uses
// (accept4, recv, recvmsg, send, writev, close, epoll_ctl, epoll_wait,
// setsockopt). Load it into the server and ask for the counts with SIGURG,
// which servers leave alone (nginx takes SIGUSR1 for itself); they go to
// /tmp/syscall_count.out. Works the same for nginx (its worker process).
//
//   gcc -O2 -shared -fPIC bench/syscall_count.c -o /tmp/syscall_count.so -ldl
//   LD_PRELOAD=/tmp/syscall_count.so PORT=127.0.0.1:18080 ./build/release/orvane &
//   wrk -t1 -c64 -d3s -H "Connection: close" http://127.0.0.1:18080/health
//   kill -URG $!; cat /tmp/syscall_count.out
//
// Divide by the requests wrk reports to get calls per request.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
static atomic_long c_recv, c_recv_eagain, c_recvmsg, c_recvmsg_eagain, c_send, c_writev, c_accept, c_close, c_ctl,
    c_wait, c_setsockopt;
static void dump(int sig) {
  (void)sig;
  FILE* f = fopen("/tmp/syscall_count.out", "w");
  fprintf(f,
          "accept4 %ld recv %ld (eagain %ld) recvmsg %ld (eagain %ld) send %ld writev %ld close %ld epoll_ctl %ld "
          "epoll_wait %ld setsockopt %ld\n",
          c_accept, c_recv, c_recv_eagain, c_recvmsg, c_recvmsg_eagain, c_send, c_writev, c_close, c_ctl, c_wait,
          c_setsockopt);
  fclose(f);
}
__attribute__((constructor)) static void init(void) { signal(SIGURG, dump); }
ssize_t recv(int fd, void* b, size_t n, int fl) {
  static ssize_t (*r)(int, void*, size_t, int);
  if (!r) r = dlsym(RTLD_NEXT, "recv");
  c_recv++;
  ssize_t x = r(fd, b, n, fl);
  if (x < 0) c_recv_eagain++;
  return x;
}
ssize_t recvmsg(int fd, struct msghdr* m, int fl) {
  static ssize_t (*r)(int, struct msghdr*, int);
  if (!r) r = dlsym(RTLD_NEXT, "recvmsg");
  c_recvmsg++;
  ssize_t x = r(fd, m, fl);
  if (x < 0) c_recvmsg_eagain++;
  return x;
}
int setsockopt(int fd, int lv, int nm, const void* v, socklen_t l) {
  static int (*r)(int, int, int, const void*, socklen_t);
  if (!r) r = dlsym(RTLD_NEXT, "setsockopt");
  c_setsockopt++;
  return r(fd, lv, nm, v, l);
}
ssize_t writev(int fd, const struct iovec* v, int n) {
  static ssize_t (*r)(int, const struct iovec*, int);
  if (!r) r = dlsym(RTLD_NEXT, "writev");
  c_writev++;
  return r(fd, v, n);
}
ssize_t send(int fd, const void* b, size_t n, int fl) {
  static ssize_t (*r)(int, const void*, size_t, int);
  if (!r) r = dlsym(RTLD_NEXT, "send");
  c_send++;
  return r(fd, b, n, fl);
}
int accept4(int fd, struct sockaddr* a, socklen_t* l, int fl) {
  static int (*r)(int, struct sockaddr*, socklen_t*, int);
  if (!r) r = dlsym(RTLD_NEXT, "accept4");
  c_accept++;
  return r(fd, a, l, fl);
}
int close(int fd) {
  static int (*r)(int);
  if (!r) r = dlsym(RTLD_NEXT, "close");
  c_close++;
  return r(fd);
}
int epoll_ctl(int e, int op, int fd, struct epoll_event* ev) {
  static int (*r)(int, int, int, struct epoll_event*);
  if (!r) r = dlsym(RTLD_NEXT, "epoll_ctl");
  c_ctl++;
  return r(e, op, fd, ev);
}
int epoll_wait(int e, struct epoll_event* ev, int m, int t) {
  static int (*r)(int, struct epoll_event*, int, int);
  if (!r) r = dlsym(RTLD_NEXT, "epoll_wait");
  c_wait++;
  return r(e, ev, m, t);
}
