// A FUSE file system whose statfs can be held for as long as one likes, for
// any number of calls at once: held calls are kept as pending requests and
// answered later, so no thread waits per call (the Python test file system
// runs one thread per held call, which tops out at a few thousand).
//
//   hangfs MOUNTPOINT CONTROL_DIR
//
// The same protocol as tests/reliability/blockfs.py: while CONTROL_DIR/hold
// exists, every statfs call is held; removing it answers them all. Besides,
// while CONTROL_DIR/delay_ms exists (a number of milliseconds), every call
// that arrives is answered that long after its arrival: a slow server. The
// counters CONTROL_DIR/waiting (calls held now), CONTROL_DIR/served (calls
// answered since the start) and CONTROL_DIR/arrived (calls received since
// the start) are replaced atomically on change, and so is CONTROL_DIR/callers:
// one line "TID COUNT NAME" per calling thread and name (the FUSE request
// carries the caller's thread id; NAME is its /proc name when it called),
// so that a reader can tell which of a process's threads made the calls.
// The mount is a root
// directory, of type fuse.blockfs, in which every name is a directory
// (so any number of paths, and spellings of one path, can be asked
// about), and statfs answers 4 KiB blocks, 1,000,000 in all, 250,000
// available.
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
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
// Held calls, each with the time it is due (0: until the hold file goes).
struct Held {
  fuse_req_t req;
  long long due;
};
static struct Held* held;
static size_t heldCount, heldCap;
static long served, arrived;
static int holding;
static const char* control;

// The threads that made calls, by thread and name, in order of their first
// call. A thread's name is read at its first call, while it waits in it
// (and so exists), and again at a call 20 ms or more after the last
// reading: a thread that changes its part renames itself.
struct Caller {
  pid_t tid;
  long count;
  long long readMs;
  char name[32];
};
static struct Caller* callers;
static size_t callerCount, callerCap;

static void readName(pid_t tid, char* name, size_t size) {
  snprintf(name, size, "?");
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/comm", (int)tid);
  FILE* f = fopen(path, "r");
  if (!f) return;
  if (fgets(name, (int)size, f)) name[strcspn(name, "\n")] = 0;
  fclose(f);
}

static long long nowMs(void);

// Counts a call of thread `tid`; under mu.
static void countCaller(pid_t tid) {
  const long long now = nowMs();
  struct Caller* last = NULL;
  for (size_t i = callerCount; i > 0; --i) {
    if (callers[i - 1].tid == tid) {
      last = &callers[i - 1];
      break;
    }
  }
  char name[32];
  if (last && now - last->readMs < 20) {
    last->count++;
    return;
  }
  readName(tid, name, sizeof name);
  if (last && strcmp(last->name, name) == 0) {
    last->readMs = now;
    last->count++;
    return;
  }
  if (callerCount == callerCap) {
    callerCap = callerCap ? callerCap * 2 : 64;
    callers = realloc(callers, callerCap * sizeof *callers);
  }
  struct Caller* c = &callers[callerCount++];
  c->tid = tid;
  c->count = 1;
  c->readMs = now;
  snprintf(c->name, sizeof c->name, "%s", name);
}

static void publishCallers(void) {
  char path[4096], tmp[4096];
  snprintf(path, sizeof path, "%s/callers", control);
  snprintf(tmp, sizeof tmp, "%s/.callers.tmp", control);
  FILE* f = fopen(tmp, "w");
  if (!f) return;
  pthread_mutex_lock(&mu);
  for (size_t i = 0; i < callerCount; ++i)
    fprintf(f, "%d %ld %s\n", (int)callers[i].tid, callers[i].count, callers[i].name);
  pthread_mutex_unlock(&mu);
  fclose(f);
  rename(tmp, path);
}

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

static char holdPath[4096], delayPath[4096];

static long long nowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// The delay in milliseconds that CONTROL_DIR/delay_ms asks for, or 0.
static long delayMs(void) {
  FILE* f = fopen(delayPath, "r");
  if (!f) return 0;
  long ms = 0;
  if (fscanf(f, "%ld", &ms) != 1) ms = 0;
  fclose(f);
  return ms;
}

static void opStatfs(fuse_req_t req, fuse_ino_t ino) {
  (void)ino;
  // The control files are looked at by every call, not only by the
  // watcher's polls, so a call that comes right after one appears obeys it.
  const int hold = access(holdPath, F_OK) == 0;
  const long delay = delayMs();
  const pid_t tid = fuse_req_ctx(req)->pid;
  pthread_mutex_lock(&mu);
  arrived++;
  countCaller(tid);
  if (hold) holding = 1;
  if (holding || delay > 0) {
    if (heldCount == heldCap) {
      heldCap = heldCap ? heldCap * 2 : 1024;
      held = realloc(held, heldCap * sizeof *held);
    }
    held[heldCount].req = req;
    held[heldCount].due = holding ? 0 : nowMs() + delay;
    heldCount++;
    pthread_mutex_unlock(&mu);
    return;
  }
  served++;
  pthread_mutex_unlock(&mu);
  answer(req);
}

static void directory(struct stat* st, fuse_ino_t ino) {
  memset(st, 0, sizeof *st);
  st->st_ino = ino;
  st->st_mode = S_IFDIR | 0755;
  st->st_nlink = 2;
}

static void opGetattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)fi;
  struct stat st;
  directory(&st, ino);
  fuse_reply_attr(req, &st, 1.0);
}

// Every name is a directory, numbered by its parent and its name.
static void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  unsigned long long h = 1469598103934665603ull ^ parent;
  for (const char* p = name; *p; ++p) h = (h ^ (unsigned char)*p) * 1099511628211ull;
  struct fuse_entry_param e;
  memset(&e, 0, sizeof e);
  e.ino = (fuse_ino_t)(h | 2);
  e.attr_timeout = 60.0;
  e.entry_timeout = 60.0;
  directory(&e.attr, e.ino);
  fuse_reply_entry(req, &e);
}

// Every millisecond: follow the hold file, answer what a release or the
// passing of time frees, and keep the counters current.
static void* watch(void* arg) {
  (void)arg;
  long lastWaiting = -1, lastServed = -1, lastArrived = -1;
  for (;;) {
    const int hold = access(holdPath, F_OK) == 0;
    const long long now = nowMs();
    fuse_req_t* release = NULL;
    size_t count = 0;
    pthread_mutex_lock(&mu);
    holding = hold;
    if (heldCount > 0) release = malloc(heldCount * sizeof *release);
    size_t kept = 0;
    for (size_t i = 0; i < heldCount; ++i) {
      const int due = held[i].due == 0 ? !hold : held[i].due <= now;
      if (due) {
        release[count++] = held[i].req;
      } else {
        held[kept++] = held[i];
      }
    }
    heldCount = kept;
    served += (long)count;
    const long waiting = (long)heldCount;
    const long done = served;
    const long came = arrived;
    pthread_mutex_unlock(&mu);
    for (size_t i = 0; i < count; ++i) answer(release[i]);
    free(release);
    if (waiting != lastWaiting) publish("waiting", lastWaiting = waiting);
    if (done != lastServed) publish("served", lastServed = done);
    if (came != lastArrived) {
      publishCallers();
      publish("arrived", lastArrived = came);
    }
    const struct timespec tick = {0, 1000 * 1000};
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
  snprintf(delayPath, sizeof delayPath, "%s/delay_ms", control);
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
