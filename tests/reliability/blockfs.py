"""A file system whose statfs can be made to hang, for the reliability tests.

    /usr/bin/python3 blockfs.py MOUNTPOINT CONTROL_DIR

Runs in the foreground until unmounted or killed. The mount holds one empty
root directory. Its statfs answers fixed figures (FIGURES below), except while
CONTROL_DIR/hold exists: then every statfs call waits until the file is
removed.

CONTROL_DIR/volumes.json, when it exists, adds a directory per entry, each
reporting a file system of its own whose available space falls at a known
rate (read again on every call, so it can be changed while mounted):

    {"NAME": {"total": BYTES, "available": BYTES, "rate": BYTES_PER_SECOND,
              "start": UNIX_TIME}, ...}

NAME's statfs answers `available - rate * (now - start)` available bytes
(never below zero; a negative rate frees space) of `total`, in 4 KiB blocks.

The daemon keeps two counters in CONTROL_DIR, each a decimal number in a
file replaced atomically:

    waiting  statfs calls now held
    served   statfs calls answered since the start

and a record of the calls, CONTROL_DIR/calls: a line per call as it arrives,
its number (from 1), the time.monotonic() of its arrival, the calling
thread's id (the FUSE request carries it), that thread's name then, and the
path asked about (in the mount). While CONTROL_DIR/delay_ms exists (a
number of milliseconds), every call is answered that long after it
arrives: a slow server. While
CONTROL_DIR/distinct exists, call number n answers n blocks fewer available
than FIGURES, so an answer tells which call it came from.

Needs Debian's python3-fusepy (module "fusepy", on libfuse2), which lives in
/usr/lib/python3/dist-packages: run it with /usr/bin/python3.
"""

import errno
import json
import os
import stat
import sys
import threading
import time

import fusepy

# What statfs answers: 4 KiB blocks, 1,000,000 in all, 250,000 available to
# unprivileged users. f_frsize equals f_bsize so that either is the unit.
FIGURES = {
    "f_bsize": 4096,
    "f_frsize": 4096,
    "f_blocks": 1_000_000,
    "f_bfree": 300_000,
    "f_bavail": 250_000,
    "f_files": 1000,
    "f_ffree": 900,
    "f_favail": 900,
    "f_namemax": 255,
}

POLL_SECONDS = 0.01


class Control:
    """The hold gate and the counters, shared by all of the daemon's threads."""

    def __init__(self, directory):
        self.directory = directory
        self.hold_path = os.path.join(directory, "hold")
        self.lock = threading.Lock()
        self.open = threading.Event()
        self.waiting = 0
        self.served = 0
        self.calls = 0
        self.distinct_path = os.path.join(directory, "distinct")
        self._publish()
        self._check()
        threading.Thread(target=self._watch, daemon=True).start()

    def _check(self):
        if os.path.exists(self.hold_path):
            self.open.clear()
        else:
            self.open.set()

    def _watch(self):
        # One thread looks at the file; held calls only wait on the event.
        while True:
            self._check()
            time.sleep(POLL_SECONDS)

    def _write(self, name, value):
        tmp = os.path.join(self.directory, ".%s.%d" % (name, threading.get_ident()))
        with open(tmp, "w") as f:
            f.write("%d\n" % value)
        os.replace(tmp, os.path.join(self.directory, name))

    def _publish(self):
        self._write("waiting", self.waiting)
        self._write("served", self.served)

    def arrive(self, path):
        """Numbers and records a call as it arrives; returns its number."""
        arrived = time.monotonic()
        tid = fusepy.fuse_get_context()[2]
        # Read while the caller waits in its call, so the thread exists.
        try:
            with open("/proc/%d/comm" % tid) as f:
                name = f.read().strip() or "?"
        except OSError:
            name = "?"
        with self.lock:
            self.calls += 1
            n = self.calls
            with open(os.path.join(self.directory, "calls"), "a") as f:
                f.write("%d %.6f %d %s %s\n" % (n, arrived, tid, name.replace(" ", "_"), path))
        return n

    def delay(self):
        """Seconds each call waits before it answers (CONTROL_DIR/delay_ms)."""
        try:
            with open(os.path.join(self.directory, "delay_ms")) as f:
                return int(f.read()) / 1000
        except (FileNotFoundError, ValueError):
            return 0.0

    def distinct(self):
        return os.path.exists(self.distinct_path)

    def gate(self):
        if not os.path.exists(self.hold_path):
            return
        with self.lock:
            self.waiting += 1
            self._publish()
        try:
            while os.path.exists(self.hold_path):
                if self.open.is_set():
                    # The watcher has not seen the file yet.
                    time.sleep(POLL_SECONDS)
                else:
                    self.open.wait(1.0)
        finally:
            with self.lock:
                self.waiting -= 1
                self._publish()

    def count_served(self):
        with self.lock:
            self.served += 1
            self._publish()


def volumes(control_dir):
    try:
        with open(os.path.join(control_dir, "volumes.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def volume_figures(volume, now):
    block = FIGURES["f_bsize"]
    left = volume["available"] - volume["rate"] * (now - volume["start"])
    available = max(0, min(volume["total"], int(left))) // block
    return dict(FIGURES, f_blocks=volume["total"] // block, f_bfree=available, f_bavail=available)


class BlockFS(fusepy.Operations):
    def __init__(self, control):
        self.control = control
        self.started = time.time()

    def volume(self, path):
        """The volume a path names ("/NAME"), or None for the root."""
        if path == "/":
            return None
        found = volumes(self.control.directory).get(path[1:])
        if found is None or "/" in path[1:]:
            raise fusepy.FuseOSError(errno.ENOENT)
        return found

    def getattr(self, path, fh=None):
        self.volume(path)
        return {
            "st_mode": stat.S_IFDIR | 0o755,
            "st_nlink": 2,
            "st_uid": 0,
            "st_gid": 0,
            "st_size": 0,
            "st_atime": self.started,
            "st_mtime": self.started,
            "st_ctime": self.started,
        }

    def readdir(self, path, fh):
        if path != "/":
            self.volume(path)
            return [".", ".."]
        return [".", "..", *volumes(self.control.directory)]

    def statfs(self, path):
        n = self.control.arrive(path)
        delay = self.control.delay()
        if delay > 0:
            time.sleep(delay)
        self.control.gate()
        self.control.count_served()
        volume = self.volume(path)
        figures = dict(FIGURES) if volume is None else volume_figures(volume, time.time())
        if self.control.distinct():
            figures["f_bavail"] -= n
        return figures


def main():
    if len(sys.argv) != 3:
        sys.stderr.write("usage: blockfs.py MOUNTPOINT CONTROL_DIR\n")
        return 2
    mountpoint, control_dir = sys.argv[1], sys.argv[2]
    control = Control(control_dir)
    # Multithreaded: every held statfs occupies one daemon thread, and the
    # others go on answering.
    fusepy.FUSE(BlockFS(control), mountpoint, foreground=True, nothreads=False,
                fsname="blockfs", subtype="blockfs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
