"""Shared pieces of the reliability suites: the service under test, what
/proc tells about it, bounded waits, and the blocking test file system."""

import errno
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import harness  # noqa: E402
from harness import GET_HEALTH as HEALTH, GET_STORAGE as STORAGE, raise_nofile, read_response  # noqa: E402,F401  # pyright: ignore[reportUnusedImport]

SYSTEM_PYTHON = "/usr/bin/python3"
FUSECTL = "/sys/fs/fuse/connections"


def log(text):
    """Figures go to stderr, which ctest keeps in its log."""
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


# ---------------------------------------------------------------- setup

def require(*components):
    """Fails the calling test unless the named parts are installed: "fuse"
    (fusermount3, and python3-fusepy for the system's python), "mount"
    (fuse, and root to mount blockfs.py) or "wrk".
    Tests install nothing themselves, since they run in parallel;
    scripts/test.sh installs them before the first test starts."""
    missing = []
    if "mount" in components:
        if os.geteuid() != 0:
            raise RuntimeError("mounting the test file system needs root")
        components = [c for c in components if c != "mount"] + ["fuse"]
    for c in components:
        if c == "fuse":
            if shutil.which("fusermount3") is None:
                missing.append("fusermount3 (fuse3)")
            if subprocess.run([SYSTEM_PYTHON, "-c", "import fusepy"], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60).returncode != 0:
                missing.append("python3-fusepy")
        elif c == "wrk":
            if shutil.which("wrk") is None:
                missing.append("wrk")
        else:
            raise ValueError("unknown component %r" % c)
    if missing:
        raise RuntimeError("missing %s: `bash scripts/deps.sh reliability` installs it"
                           % ", ".join(missing))


# ---------------------------------------------------------------- the service

def Service(**options):
    """The harness's service (env, nofile, binary, ...), listening on the
    IPv4 loopback address only."""
    return harness.Service(host="127.0.0.1", **options)


class PidsLimit:
    """A cgroup whose pids.max is `limit` (a pod's pids limit), under the
    pids controller of cgroup v2 or v1, for processes added to it; create()
    gives None where no such cgroup can be made."""

    @staticmethod
    def create(limit):
        # v2 lists the controller in the unified hierarchy's root; v1 mounts
        # it on a folder of its own.
        for base in ("/sys/fs/cgroup", "/sys/fs/cgroup/unified", "/sys/fs/cgroup/pids"):
            path = os.path.join(base, "orvane-test-%d-%d" % (os.getpid(), limit))
            try:
                os.mkdir(path)
            except OSError:
                continue
            try:
                # A folder of a cgroup file system has the controller's
                # files; any other (a tmpfs above the hierarchies) has none.
                if not os.path.exists(os.path.join(path, "pids.max")):
                    raise OSError("no pids controller at %s" % base)
                with open(os.path.join(path, "pids.max"), "w") as f:
                    f.write(str(limit))
                return PidsLimit(path)
            except OSError:
                os.rmdir(path)
        return None

    def __init__(self, path):
        self.path = path

    def add(self, pid):
        """Moves the process, every thread of it, into the cgroup."""
        with open(os.path.join(self.path, "cgroup.procs"), "w") as f:
            f.write(str(pid))

    def close(self):
        try:
            os.rmdir(self.path)
        except OSError:
            pass


def main_thread_state(pid):
    """The state letter of the process's main thread: "Z" once the process
    has ended but for threads the kernel still holds; None once reaped."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


def wait_until(probe, timeout, interval=0.05):
    """Polls probe() until it returns a true value or timeout seconds pass;
    returns the last value, so a caller can report what it saw."""
    end = time.monotonic() + timeout
    while True:
        value = probe()
        if value or time.monotonic() >= end:
            return value
        time.sleep(interval)


def baseline(sample, duration=0.5, interval=0.05):
    """The lowest of sample() over duration seconds: a figure taken while a
    connection just closed by the test is still being let go would be one
    too high."""
    end = time.monotonic() + duration
    low = sample()
    while time.monotonic() < end:
        time.sleep(interval)
        low = min(low, sample())
    return low


def settle(sample, target, timeout, interval=0.1):
    """Polls sample() until it is at most target; returns the last sample."""
    end = time.monotonic() + timeout
    while True:
        value = sample()
        if value <= target or time.monotonic() >= end:
            return value
        time.sleep(interval)


def unread_on_server(port):
    """(connections, with unread bytes): the established TCP connections
    whose local port is port, and how many of them hold bytes the server
    has not read yet. A request the server has read is in its hands."""
    open_, unread = 0, 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] != "01" or int(fields[1].rsplit(":", 1)[1], 16) != port:
                        continue
                    open_ += 1
                    if int(fields[4].split(":")[1], 16) > 0:
                        unread += 1
        except FileNotFoundError:
            pass
    return open_, unread


def all_read(port, count):
    """True once at least count connections to port are open and the server
    has read everything they sent."""
    open_, unread = unread_on_server(port)
    return open_ >= count and unread == 0


def set_reset_on_close(s):
    """close() then sends RST instead of FIN."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")


# ---------------------------------------------------------------- blocking FS

def _mount_line(mountpoint):
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if fields[4] == mountpoint:
                return fields
    return None


class BlockFS:
    """blockfs.py mounted in a fresh temporary folder. hold() makes every
    statfs on the mount wait; release() lets them go. Cleaned up by
    close(), which never leaves a mount or a process behind."""

    def __init__(self, daemon=None):
        # Another daemon of the same protocol may stand in (the benchmark's
        # hangfs, which holds any number of calls without a thread each).
        self.daemon = daemon or [SYSTEM_PYTHON, os.path.join(HERE, "blockfs.py")]
        self.root = tempfile.mkdtemp(prefix="orvane-blockfs-")
        self.mountpoint = os.path.join(self.root, "mnt")
        self.control = os.path.join(self.root, "ctl")
        os.mkdir(self.mountpoint)
        os.mkdir(self.control)
        self.log = open(os.path.join(self.root, "daemon.log"), "wb")
        self.proc = None
        self.connection = None

    def start(self):
        if not os.path.exists("/dev/fuse"):
            raise RuntimeError("/dev/fuse is missing: FUSE cannot work on this machine")
        self.proc = subprocess.Popen(
            [*self.daemon, self.mountpoint, self.control],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        mounted = wait_until(lambda: self.proc.poll() is not None or _mount_line(self.mountpoint), 20)
        line = _mount_line(self.mountpoint)
        if not line or "fuse.blockfs" not in line:
            raise RuntimeError("blockfs did not mount (%r, daemon exit %r): %s" % (
                mounted, self.proc.poll(), self.daemon_log()))
        # The kernel's name for this connection under the FUSE control file
        # system: the mount's device number (major 0, so the minor).
        major, minor = line[2].split(":")
        self.connection = minor if major == "0" else None
        return self

    def daemon_log(self):
        self.log.flush()
        with open(self.log.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def hold(self):
        with open(os.path.join(self.control, "hold"), "w"):
            pass

    def release(self):
        try:
            os.unlink(os.path.join(self.control, "hold"))
        except FileNotFoundError:
            pass

    def counter(self, name):
        try:
            with open(os.path.join(self.control, name)) as f:
                return int(f.read())
        except (FileNotFoundError, ValueError):
            return 0

    def waiting(self):
        return self.counter("waiting")

    def distinct(self):
        """From now on each call answers figures of its own (blockfs.py)."""
        with open(os.path.join(self.control, "distinct"), "w"):
            pass

    def calls(self):
        """{call number: time.monotonic() of its arrival}, as recorded."""
        return {n: t for n, t, _, _, _ in self.call_records()}

    def call_records(self):
        """[(call number, time.monotonic() of its arrival, calling thread's
        id, its name then, path in the mount)], as recorded."""
        try:
            with open(os.path.join(self.control, "calls")) as f:
                rows = [line.rstrip("\n").split(" ", 4) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [(int(n), float(t), int(tid), name, path) for n, t, tid, name, path in rows]

    def slow(self, seconds):
        """Every statfs call from now on answers `seconds` after it arrives
        (0: at once)."""
        path = os.path.join(self.control, "delay_ms")
        if seconds <= 0:
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
            return
        with open(path + ".tmp", "w") as f:
            f.write(str(int(seconds * 1000)))
        os.replace(path + ".tmp", path)

    def volumes(self, names):
        """Adds a directory per name, each its own file system (blockfs.py's
        volumes.json), with the mount's usual figures."""
        volume = {"total": 4096 * 1_000_000, "available": 4096 * 250_000, "rate": 0, "start": 0}
        path = os.path.join(self.control, "volumes.json")
        with open(path + ".tmp", "w") as f:
            json.dump({n: volume for n in names}, f)
        os.replace(path + ".tmp", path)

    def served(self):
        return self.counter("served")

    def kill_daemon(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=10)

    def abort(self):
        """Ends every request of this mount at the kernel, whatever the
        daemon does: the FUSE control file system's abort file."""
        if self.connection is None:
            return False
        if not os.path.isdir(os.path.join(FUSECTL, self.connection)):
            subprocess.run(["mount", "-t", "fusectl", "none", FUSECTL],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
        path = os.path.join(FUSECTL, self.connection, "abort")
        try:
            with open(path, "w") as f:
                f.write("1")
            return True
        except OSError:
            return False

    def unmount(self):
        if _mount_line(self.mountpoint) is None:
            return True
        for cmd in (["fusermount3", "-u", "-z", self.mountpoint], ["umount", "-l", self.mountpoint]):
            try:
                subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                pass
            if _mount_line(self.mountpoint) is None:
                return True
        return False

    def close(self, service=None):
        """Releases held calls, stops service (a Service, optional) and the
        daemon, unmounts and removes the folder. Anything still stuck is
        aborted through the control file system."""
        self.release()
        if service is not None and not service.stop(timeout=5):
            self.abort()
            service.stop(timeout=10)
        unmounted = self.unmount()
        if self.proc is not None and self.proc.poll() is None:
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.send_signal(signal.SIGKILL)
                self.proc.wait(timeout=10)
        if not unmounted:
            self.abort()
            unmounted = self.unmount()
        self.log.close()
        if unmounted:
            shutil.rmtree(self.root, ignore_errors=True)
        return unmounted


ERRNO_TEXT = {
    errno.ENOTCONN: "transport endpoint is not connected",
    errno.ECONNABORTED: "software caused connection abort",
}
