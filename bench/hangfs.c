// A FUSE file system whose statfs can be held for as long as one likes, for
// any number of calls at once: held calls are kept as pending requests and
// answered later, so no thread waits per call (the Python test file system
// runs one thread per held call, which tops out at a few thousand).
//
//   hangfs MOUNTPOINT CONTROL_DIR
//
// The same protocol as tests/reliability/blockfs.py: while CONTROL_DIR/hold
// exists, every statfs call is held; removing it answers them all. The
// counters CONTROL_DIR/waiting (calls held now) and CONTROL_DIR/served
// (calls answered since the start) are replaced atomically on change. The
// mount is an empty root directory, of type fuse.blockfs, and statfs answers
// 4 KiB blocks, 1,000,000 in all, 250,000 available.
//
//   gcc -O2 bench/hangfs.c -o hangfs $(pkg-config --cflags --libs fuse3)
#define FUSE_USE_VERSION 34
#include <errno.h>
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static fuse_req_t* held;
static size_t heldCount, heldCap;
static long served;
static int holding;
static const char* control;

static void publish(const char* name, long value) {
  char path[4096], tmp[4096];
  snprintf(path, sizeof path, "%s/%s", control, name);
  snprintf(tmp, sizeof tmp, "%s/.%s.tmp", control, name);
  FILE* f = fopen(tmp, "w");
  if (!f) return;
  fprintf(f, "%ld", value);
  fclose(f);
  rename(tmp, path);
}

static void answer(fuse_req_t req) {
  struct statvfs st;
  memset(&st, 0, sizeof st);
  st.f_bsize = 4096;
  st.f_frsize = 4096;
  st.f_blocks = 1000000;
  st.f_bfree = 300000;
  st.f_bavail = 250000;
  st.f_files = 1000;
  st.f_ffree = 900;
  st.f_favail = 900;
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

static char holdPath[4096];

static void opStatfs(fuse_req_t req, fuse_ino_t ino) {
  (void)ino;
  // The hold file is looked at by every call, not only by the watcher's
  // polls, so a call that comes right after the file appears is held.
  const int hold = access(holdPath, F_OK) == 0;
  pthread_mutex_lock(&mu);
  if (hold) holding = 1;
  if (holding) {
    if (heldCount == heldCap) {
      heldCap = heldCap ? heldCap * 2 : 1024;
      held = realloc(held, heldCap * sizeof *held);
    }
    held[heldCount++] = req;
    pthread_mutex_unlock(&mu);
    return;
  }
  served++;
  pthread_mutex_unlock(&mu);
  answer(req);
}

static void opGetattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)fi;
  if (ino != FUSE_ROOT_ID) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct stat st;
  memset(&st, 0, sizeof st);
  st.st_ino = FUSE_ROOT_ID;
  st.st_mode = S_IFDIR | 0755;
  st.st_nlink = 2;
  fuse_reply_attr(req, &st, 1.0);
}

static void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  (void)parent;
  (void)name;
  fuse_reply_err(req, ENOENT);
}

// Every 10 ms: follow the hold file, answer what a release frees, and keep
// the counters current.
static void* watch(void* arg) {
  (void)arg;
  long lastWaiting = -1, lastServed = -1;
  for (;;) {
    const int hold = access(holdPath, F_OK) == 0;
    fuse_req_t* release = NULL;
    size_t count = 0;
    pthread_mutex_lock(&mu);
    holding = hold;
    if (!hold && heldCount > 0) {
      release = held;
      count = heldCount;
      held = NULL;
      heldCount = heldCap = 0;
      served += (long)count;
    }
    const long waiting = (long)heldCount;
    const long done = served;
    pthread_mutex_unlock(&mu);
    for (size_t i = 0; i < count; ++i) answer(release[i]);
    free(release);
    if (waiting != lastWaiting) publish("waiting", lastWaiting = waiting);
    if (done != lastServed) publish("served", lastServed = done);
    const struct timespec tick = {0, 10 * 1000 * 1000};
    nanosleep(&tick, NULL);
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s MOUNTPOINT CONTROL_DIR\n", argv[0]);
    return 2;
  }
  control = argv[2];
  snprintf(holdPath, sizeof holdPath, "%s/hold", control);
  char* fuseArgv[] = {argv[0], "-o", "fsname=blockfs,subtype=blockfs", NULL};
  struct fuse_args args = FUSE_ARGS_INIT(3, fuseArgv);
  static const struct fuse_lowlevel_ops ops = {
      .lookup = opLookup,
      .getattr = opGetattr,
      .statfs = opStatfs,
  };
  struct fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, NULL);
  if (!se || fuse_set_signal_handlers(se) != 0 || fuse_session_mount(se, argv[1]) != 0) return 1;
  pthread_t watcher;
  pthread_create(&watcher, NULL, watch, NULL);
  // One thread reads every request: a held call is a pending request, not a
  // waiting thread.
  const int rc = fuse_session_loop(se);
  fuse_session_unmount(se);
  fuse_remove_signal_handlers(se);
  fuse_session_destroy(se);
  return rc ? 1 : 0;
}
