#!/usr/bin/env python3
"""Bursts of report requests on a file system whose statfs is held or slow.

    sudo python3 bench/hung_mount.py [--rows ROW,...] [--delay S] [--rounds R] NAME=BINARY ...

Each burst opens N connections at once, each sending one GET /storage, to a
service started with STORAGE_PATHS=<mount>,/ where the mount is a FUSE file
system (bench/hangfs.c, built here; it holds any number of calls without a
thread each). A ROW is KIND:N[:pidsM]:

  dead        statfs does not answer: keep probing GET /health on fresh
              connections every 10 ms during the burst (until the service has
              read every request and at least one of its calls is held) and
              for 3 s of the parked period; then let the file system answer,
              read every report, and time how long the thread count takes to
              come back to where it was.
  recovering  calls that arrive while the burst arrives are answered DELAY
              after they arrive; later calls at once (a mount that comes back).
  slow        every call is answered DELAY after it arrives (an overloaded
              server).

For recovering and slow rows: threads at peak, statfs calls that reached the
file system, seconds from the last request sent to the last answer, peak RSS,
and whether every answer was a full report. :pidsM runs the service in a
cgroup whose pids.max is M (a pod's pids limit; cgroup v1 or v2, where the
pids controller exists).

    sudo python3 bench/hung_mount.py --cases CASE,... [--rounds R] NAME=BINARY ...

runs the cases of hostile operators' environments instead (CASES below: slow
paths cold and marked, paths beyond 64, spellings of one directory, 200 dead
paths that recover, pids limits, a descriptor limit with clients that give
up, a full standard error pipe nobody reads while accept fails with EMFILE,
long reports), each on hangfs (where every name is a directory, so one
mount serves any number of paths). For each: full reports of all, seconds
from the last request sent to the last answer (capped), statfs calls that
reached the file system, threads before / peak, /health p50 / p99 / max and
failures over the whole case (a probe every 10 ms on a fresh connection),
peak RSS over the start per report, descriptors at the end of a hold, and
whether the process is alive; and of the statfs calls, how many were made
on the threads that run the service's event loop and how many on others
(its pool's), over the case and until the end of the hold. hangfs records
the calling thread of each call (the FUSE request carries its id); a
thread is the loop's when it is named orvane-loop (the service names its
threads), is the main thread, or was seen waiting in epoll_wait. The
largest answer's size goes beside the RSS per report, which it bounds from
below when reports are answered side by side.

The signal cases (sig*-held) print a table of their own at the end: a
signal while a statfs call is held, then new processes of the same binary
on the same port until one answers there, how long the old process takes to
end (a zombie but for the held thread) and to be reaped (the call is let go
HOLD s after the signal), and its exit status.

Rows and binaries are interleaved, round after round. Prints one table row
per binary, row and round. Needs root (mounting, cgroups); installs fuse3,
libfuse3-dev, pkg-config and gcc through scripts/deps.sh when missing.
Nothing here is a pass/fail threshold: the figures are for comparing binaries
in one run.
"""

import argparse
import json
import multiprocessing
import os
import resource
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "reliability"))

import support  # noqa: E402
from support import HEALTH, STORAGE, BlockFS, PidsLimit, Service, harness  # noqa: E402

PROBE_EVERY = 0.010
PROBE_TIMEOUT = 3.0
PARKED_SECONDS = 3.0
PARK_LIMIT = 120.0
SETTLE_LIMIT = 30.0


def probe(port, stop, results):
    """Runs in a process of its own, so that the client's own work (the
    burst, the reading) never delays a probe: GET /health on a fresh
    connection every PROBE_EVERY seconds, until stop is set; sends back
    (start time, latency, answered) for each."""
    samples = []
    while not stop.is_set():
        started = time.monotonic()
        ok = False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=PROBE_TIMEOUT) as s:
                s.sendall(HEALTH)
                got = b""
                while not got.endswith(b"OK"):
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    got += chunk
                ok = got.startswith(b"HTTP/1.1 200") and got.endswith(b"OK")
        except OSError:
            pass
        took = time.monotonic() - started
        samples.append((started, took, ok))
        time.sleep(max(0.0, PROBE_EVERY - took))
    results.send(samples)


def phase_figures(samples, start, end):
    """(count, failures, p50, p99, max) in ms of the probes started in
    [start, end); a failed probe counts as PROBE_TIMEOUT."""
    values = [took if ok else PROBE_TIMEOUT for t, took, ok in samples if start <= t < end]
    failures = sum(1 for t, _, ok in samples if start <= t < end and not ok)
    if not values:
        return (0, 0, float("nan"), float("nan"), float("nan"))
    return (len(values), failures, percentile(values, 50) * 1000, percentile(values, 99) * 1000,
            max(values) * 1000)


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def read_all(socks, limit, finished=None, close_done=False):
    """Reads every socket to its complete answer (Content-Length or chunked
    end); returns {socket: bytes}. `finished`, when given, gets the
    time.monotonic() at which each answer was complete. close_done closes
    each socket once its answer is complete (a client that leaves then,
    rather than keeping the connection open)."""
    sel = selectors.DefaultSelector()
    got = {}
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        got[s] = b""
    pending = set(socks)
    end = time.monotonic() + limit
    while pending and time.monotonic() < end:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            got[s] += chunk
            if not chunk or complete(got[s]):
                sel.unregister(s)
                pending.discard(s)
                if finished is not None:
                    finished[s] = time.monotonic()
                if close_done:
                    s.close()
    sel.close()
    return got


def complete(data):
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        return False
    if b"Transfer-Encoding: chunked" in head:
        return body.endswith(b"0\r\n\r\n")
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            return len(body) >= int(line.split(b":")[1])
    return False


def report_ok(data, mountpoint):
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        return False
    if b"Transfer-Encoding: chunked" in head:
        text, rest = b"", body
        while True:
            size, _, rest = rest.partition(b"\r\n")
            n = int(size, 16)
            if n == 0:
                break
            text, rest = text + rest[:n], rest[n + 2:]
        body = text
    try:
        records = json.loads(body)
    except ValueError:
        return False
    return (len(records) == 2 and records[0]["path"] == mountpoint and "error" not in records[0]
            and records[0]["totalBytes"] == 4096 * 1_000_000 and "error" not in records[1])


def build_hangfs():
    """Builds bench/hangfs.c into build/bench-tools; returns its path."""
    root = os.path.join(HERE, "..")
    subprocess.run(["bash", os.path.join(root, "scripts", "deps.sh"), "fuse3", "libfuse3-dev", "pkg-config",
                    "gcc"], check=True, stdin=subprocess.DEVNULL)
    out_dir = os.path.join(root, "build", "bench-tools")
    os.makedirs(out_dir, exist_ok=True)
    out = os.path.join(out_dir, "hangfs")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "fuse3"], check=True, capture_output=True,
                           text=True).stdout.split()
    subprocess.run(["gcc", "-O2", "-Wall", "-Wextra", os.path.join(HERE, "hangfs.c"), "-o", out, *flags],
                   check=True)
    return out


def one_round(name, binary, parked, hangfs):
    fs = BlockFS(daemon=[hangfs]).start()
    service = None
    socks = []
    try:
        service = Service(env={"STORAGE_PATHS": fs.mountpoint + ",/"}, nofile=parked * 2 + 1000,
                          binary=binary).__enter__()
        threads_before = service.threads()
        rss_before = service.rss_kib()
        stop = multiprocessing.Event()
        receive, send = multiprocessing.Pipe(duplex=False)
        prober = multiprocessing.Process(target=probe, args=(service.port, stop, send), daemon=True)
        prober.start()
        time.sleep(0.2)

        fs.hold()
        burst_started = time.monotonic()
        for _ in range(parked):
            s = socket.create_connection(("127.0.0.1", service.port), timeout=30)
            s.sendall(STORAGE)
            socks.append(s)
        # The burst ends when the service has read every request and holds
        # them: the file system then has at least one call of the service's;
        # how many it has depends on whether requests share calls.
        support.wait_until(lambda: support.all_read(service.port, parked) and fs.waiting() >= 1,
                           PARK_LIMIT, interval=0.05)
        burst = time.monotonic() - burst_started
        reached = fs.waiting()

        parked_started = time.monotonic()
        threads_peak, rss_peak = 0, 0
        end = time.monotonic() + PARKED_SECONDS
        while time.monotonic() < end:
            threads_peak = max(threads_peak, service.threads())
            rss_peak = max(rss_peak, service.rss_kib())
            time.sleep(0.1)
        parked_ended = time.monotonic()
        stop.set()
        samples = receive.recv()
        prober.join(PROBE_TIMEOUT + 1)

        fs.release()
        released = time.monotonic()
        answers = read_all(socks, 120)
        answered = time.monotonic() - released
        bad = [data for data in answers.values() if not report_ok(data, fs.mountpoint)]
        ok = len(answers) - len(bad)
        kinds = {}
        for data in bad:
            kind = data[:12] + b"..." + data[-150:] if data else b"(nothing)"
            kinds[kind] = kinds.get(kind, 0) + 1
        for kind, n in sorted(kinds.items(), key=lambda kv: -kv[1])[:5]:
            print("%s: %d answers not a full report: %r" % (name, n, kind), file=sys.stderr)
        settle_started = time.monotonic()
        threads_after = support.settle(service.threads, threads_before, SETTLE_LIMIT)
        settle = time.monotonic() - settle_started
        alive = service.alive()

        row = {"name": name, "count": parked, "reached": reached, "burst_s": burst,
               "answered_s": answered, "reports_ok": ok, "alive": alive,
               "threads": (threads_before, threads_peak, threads_after), "settle_s": settle,
               "rss_mib": (rss_before / 1024, rss_peak / 1024)}
        row["burst"] = phase_figures(samples, burst_started, parked_started)
        row["parked"] = phase_figures(samples, parked_started, parked_ended)
        return row
    finally:
        for s in socks:
            s.close()
        if not fs.close(service):
            print("WARNING: %s could not be unmounted" % fs.mountpoint, file=sys.stderr)
        if service is not None:
            service.stop()


# System calls (x86-64 and arm64 numbers) that only a thread running the
# event loop waits in: epoll_wait, epoll_pwait, epoll_pwait2.
EPOLL_WAITS = {"232", "281", "441", "22"}
LOOP_NAME = "orvane-loop"
# The names the service gives its threads, each for its part.
THREAD_NAMES = {LOOP_NAME, "orvane-watchdog", "orvane-pool", "orvane-statfs"}


def loop_threads(pid):
    """The threads of `pid` that run its event loop now: named so, or
    waiting in epoll_wait (a service that does not name its threads)."""
    found = set()
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return found
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            with open("/proc/%d/task/%s/syscall" % (pid, tid)) as f:
                call = f.read().split(" ", 1)[0]
        except OSError:
            continue
        if name == LOOP_NAME or call in EPOLL_WAITS:
            found.add(int(tid))
    return found


def callers(fs):
    """{(thread id, its name): statfs calls} of the calls that reached the
    file system so far (bench/hangfs.c's callers file)."""
    found = {}
    try:
        with open(os.path.join(fs.control, "callers")) as f:
            for line in f:
                parts = line.rstrip("\n").split(" ", 2)
                if len(parts) == 3:
                    key = (int(parts[0]), parts[2])
                    found[key] = found.get(key, 0) + int(parts[1])
    except (FileNotFoundError, ValueError):
        pass
    return found


def calls_by_thread(before, after, pid, loop_tids):
    """(calls on the loop's threads, calls on other threads) between two
    callers() readings. A call is the loop's when the thread that made it
    was named for the loop then, or, in a service that does not name its
    threads, is the main thread or was seen waiting in epoll_wait."""
    on_loop, other = 0, 0
    for (tid, name), count in after.items():
        n = count - before.get((tid, name), 0)
        if name == LOOP_NAME or (name not in THREAD_NAMES and (tid == pid or tid in loop_tids)):
            on_loop += n
        else:
            other += n
    return on_loop, other


class Sampler:
    """Samples a process's threads and RSS every 50 ms, in a thread of its
    own, for the peaks, and notes which threads ran its event loop."""

    def __init__(self, service):
        self.service = service
        self.threads = 0
        self.rss_kib = 0
        self.loop_tids = loop_threads(service.pid)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping.is_set():
            try:
                self.threads = max(self.threads, self.service.threads())
                self.rss_kib = max(self.rss_kib, self.service.rss_kib())
                self.loop_tids |= loop_threads(self.service.pid)
            except (OSError, KeyError):
                pass
            time.sleep(0.05)

    def stop(self):
        self.stopping.set()
        self.thread.join()


def slow_round(name, binary, kind, count, pids_max, delay, hangfs):
    """One recovering or slow row; returns its figures."""
    fs = BlockFS(daemon=[hangfs]).start()
    limit = PidsLimit.create(pids_max) if pids_max else None
    if pids_max and limit is None:
        print("%s: no cgroup pids controller here; row run without pids.max" % name, file=sys.stderr)
    service = None
    socks = []
    delay_file = os.path.join(fs.control, "delay_ms")
    try:
        service = Service(env={"STORAGE_PATHS": fs.mountpoint + ",/"}, nofile=count * 2 + 1000,
                          binary=binary).__enter__()
        if limit is not None:
            limit.add(service.pid)
        threads_before = service.threads()
        arrived_before = fs.counter("arrived")
        sampler = Sampler(service)
        with open(delay_file, "w") as f:
            f.write(str(int(delay * 1000)))
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", service.port), timeout=60)
            s.sendall(STORAGE)
            socks.append(s)
        last_sent = time.monotonic()
        if kind == "recovering":
            os.unlink(delay_file)
        finished = {}
        answers = read_all(socks, 600, finished)
        sampler.stop()
        ok = sum(1 for data in answers.values() if report_ok(data, fs.mountpoint))
        last = max(finished.values()) if finished else float("nan")
        return {"name": name, "row": "%s:%d%s" % (kind, count, ":pids%d" % pids_max if pids_max else ""),
                "count": count, "ok": ok, "threads": (threads_before, sampler.threads),
                "calls": fs.counter("arrived") - arrived_before, "answered_s": last - last_sent,
                "rss_mib": sampler.rss_kib / 1024, "limited": limit is not None, "alive": service.alive()}
    finally:
        for s in socks:
            s.close()
        if os.path.exists(delay_file):
            os.unlink(delay_file)
        if not fs.close(service):
            print("WARNING: %s could not be unmounted" % fs.mountpoint, file=sys.stderr)
        if service is not None:
            service.stop()
        if limit is not None:
            limit.close()


# The cases: paths on the mount (N names, or the list given), what the file
# system does (slow: every call answered DELAY after it arrives; dead: held
# until released after HOLD seconds), reports sent at once, whether the
# marks are set first (one report with a short delay), a pids limit, a soft
# descriptor limit with clients that leave after 0.2 s and come back, and
# rounds of concurrent reports on paths that answer at once.
SPELLINGS = ["m", "m/", "./m", "m/.", "m//", ".//m", "m/./", "./m/", "././m", "m/./.", "m///", "m/.//",
             ".///m", "./m//", "m//./", "././m/", "m/././", ".//m/", "./././m", "m////"]
CASES = {
    "2slow-cold": dict(paths=2, fs="slow", delay=2.0, reports=2000),
    "20slow-cold": dict(paths=20, fs="slow", delay=2.0, reports=2000),
    "20slow-marked": dict(paths=20, fs="slow", delay=0.5, reports=2000, warm=True),
    "64slow-marked": dict(paths=64, fs="slow", delay=0.5, reports=2000, warm=True),
    "70slow-marked": dict(paths=70, fs="slow", delay=0.5, reports=2000, warm=True),
    "20spellings-dead": dict(names=SPELLINGS, fs="dead", hold=3.0, reports=2000),
    "200dead-recover": dict(paths=200, fs="dead", hold=3.0, reports=2000),
    "pids4-dead": dict(paths=1, fs="dead", hold=3.0, reports=200, pids=4),
    "pids8-2dead": dict(paths=2, fs="dead", hold=3.0, reports=200, pids=8),
    "nofile1024-leavers": dict(paths=1, fs="dead", hold=5.0, reports=0, nofile=1024, leavers=True),
    "1000paths-50": dict(paths=1000, fs="quick", reports=50, waves=10),
    "2slow-cold-200": dict(paths=2, fs="slow", delay=2.0, reports=200),
    "stderrpipe-emfile": dict(paths=1, fs="dead", hold=3.0, reports=100, nofile=100, stderr_pipe=True),
    "sigterm-held": dict(paths=1, fs="dead", hold=3.0, reports=20, signal=signal.SIGTERM),
    "sigint-held": dict(paths=1, fs="dead", hold=3.0, reports=20, signal=signal.SIGINT),
    "sighup-held": dict(paths=1, fs="dead", hold=3.0, reports=20, signal=signal.SIGHUP),
    "sigkill-held": dict(paths=1, fs="dead", hold=3.0, reports=20, signal=signal.SIGKILL),
    "10000paths-100": dict(paths=10000, fs="quick", reports=100, short=True),
}
CASE_LIMIT = 60.0
# How long a new process may take to answer on the port of one that a
# signal ended while its call is held (the call is let go after the hold).
REBIND_LIMIT = 10.0


class PipeStderrService(harness.Service):
    """The harness's service on the IPv4 loopback address, with standard
    error the write end of a pipe that nobody reads (already full: a
    supervisor that stopped reading)."""

    def __init__(self, write_end, **options):
        super().__init__(host="127.0.0.1", **options)
        self.write_end = write_end

    def _start(self):
        self.stop()
        self.port = harness.free_port()
        self.proc = harness.launch("127.0.0.1:%d" % self.port, self.env, stdout=subprocess.DEVNULL,
                                   stderr=self.write_end, nofile=self.nofile, preexec_fn=self.preexec_fn,
                                   binary=self.binary)
        end = time.monotonic() + harness.DEFAULT_TIMEOUT
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                return False  # the port was taken meanwhile, most likely: try another
            if self.port in harness.listening_ports(self.proc.pid):
                try:
                    with socket.create_connection(("127.0.0.1", self.port), timeout=harness.DEFAULT_TIMEOUT) as s:
                        s.sendall(HEALTH)
                        if s.recv(4096).startswith(b"HTTP/1.1 200"):
                            return True
                except OSError:
                    pass
            time.sleep(0.02)
        self.stop()
        raise RuntimeError("service did not answer on %d" % self.port)


def short_link(target):
    """A symbolic link /.hX (X the first free of 0-9a-z) to target, so that
    10,000 paths under it fit in one environment string (128 KiB at most);
    returns its path. The caller removes it."""
    for c in "0123456789abcdefghijklmnopqrstuvwxyz":
        link = "/.h" + c
        try:
            os.symlink(target, link)
            return link
        except FileExistsError:
            continue
    raise RuntimeError("no free /.hX name for a link to %s" % target)


def send_reports(port, count):
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        s.sendall(STORAGE)
        socks.append(s)
    return socks


def full_report(data, paths):
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200") or not complete(data):
        return False  # cut short: the cap came first
    if b"Transfer-Encoding: chunked" in head:
        text, rest = b"", body
        while True:
            size, _, rest = rest.partition(b"\r\n")
            n = int(size, 16)
            if n == 0:
                break
            text, rest = text + rest[:n], rest[n + 2:]
        body = text
    try:
        records = json.loads(body)
    except ValueError:
        return False
    return [r["path"] for r in records] == paths and all("error" not in r for r in records)


def descriptors(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return -1


def case_round(name, binary, case_name, hangfs):
    """One case for one binary; returns its figures."""
    case = CASES[case_name]
    fs = BlockFS(daemon=[hangfs]).start()
    link = short_link(fs.mountpoint) if case.get("short") else None
    if link:
        names = ["%d" % i for i in range(case["paths"])]
        paths = [link + "/" + n for n in names]
    else:
        names = case.get("names") or ["p%d" % i for i in range(case["paths"])]
        paths = [os.path.join(fs.mountpoint, n) if not n.startswith(".") else fs.mountpoint + "/" + n
                 for n in names]
    limit = PidsLimit.create(case["pids"]) if case.get("pids") else None
    service = None
    socks = []
    read_end = None
    delay_file = os.path.join(fs.control, "delay_ms")
    row = {"case": case_name, "name": name, "limited": limit is not None}
    try:
        cap = case.get("nofile")
        # Soft and hard alike, so that the service cannot raise it.
        limit_fds = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (cap, cap))) if cap else None
        options = dict(env={"STORAGE_PATHS": ",".join(paths)}, nofile=None if cap else 10000,
                       preexec_fn=limit_fds, binary=binary)
        if case.get("stderr_pipe"):
            read_end, write_end = harness.full_pipe()
            try:
                service = PipeStderrService(write_end, **options).__enter__()
            finally:
                os.close(write_end)
        else:
            service = Service(**options).__enter__()
        if limit is not None:
            limit.add(service.pid)
        if case.get("warm"):
            with open(delay_file, "w") as f:
                f.write("50")
            read_all(send_reports(service.port, 1), CASE_LIMIT)
        threads_before = service.threads()
        rss_before = service.rss_kib()
        arrived_before = fs.counter("arrived")
        callers_before = callers(fs)
        callers_held = None
        sampler = Sampler(service)
        stop = multiprocessing.Event()
        receive, send = multiprocessing.Pipe(duplex=False)
        prober = multiprocessing.Process(target=probe, args=(service.port, stop, send), daemon=True)
        prober.start()
        time.sleep(0.2)
        started = time.monotonic()
        ok, count, last, fds, held, largest = 0, 0, float("nan"), -1, -1, 0
        if case["fs"] == "slow":
            with open(delay_file, "w") as f:
                f.write(str(int(case["delay"] * 1000)))
        elif os.path.exists(delay_file):
            os.unlink(delay_file)
        if case["fs"] == "dead":
            fs.hold()
        if case.get("leavers"):
            # Clients that give up after 0.2 s and come back, until the hold ends.
            end = time.monotonic() + case["hold"]
            while time.monotonic() < end:
                try:
                    batch = send_reports(service.port, 50)
                except OSError:
                    batch = []
                time.sleep(0.2)
                for s in batch:
                    s.close()
            fds = descriptors(service.pid)
            held = fs.waiting()
            callers_held = callers(fs)
            fs.release()
            socks = send_reports(service.port, 20)
            sent = time.monotonic()
            count = len(socks)
        elif case.get("waves"):
            sent = time.monotonic()
            for _ in range(case["waves"]):
                wave = send_reports(service.port, case["reports"])
                finished = {}
                answers = read_all(wave, CASE_LIMIT, finished)
                ok += sum(1 for d in answers.values() if full_report(d, paths))
                largest = max([largest, *map(len, answers.values())])
                count += len(wave)
                for s in wave:
                    s.close()
            last = time.monotonic() - sent
        else:
            socks = send_reports(service.port, case["reports"])
            sent = time.monotonic()
            count = len(socks)
            if case["fs"] == "dead":
                time.sleep(case["hold"])
                fds = descriptors(service.pid)
                held = fs.waiting()
                callers_held = callers(fs)
                fs.release()
        if socks:
            finished = {}
            # Under a descriptor limit, answered clients leave, as they
            # commonly do, so that the others can be taken in.
            answers = read_all(socks, CASE_LIMIT, finished, close_done=bool(cap))
            ok = sum(1 for d in answers.values() if full_report(d, paths))
            largest = max([largest, *map(len, answers.values())])
            last = (max(finished.values()) - sent) if finished else float("nan")
        ended = time.monotonic()
        stop.set()
        samples = receive.recv()
        prober.join(PROBE_TIMEOUT + 1)
        sampler.stop()
        # The callers file is written every millisecond: wait for it to
        # take in the last calls.
        support.wait_until(lambda: sum(callers(fs).values()) >= fs.counter("arrived"), 5)
        row["by_thread"] = calls_by_thread(callers_before, callers(fs), service.pid, sampler.loop_tids)
        row["by_thread_held"] = (calls_by_thread(callers_before, callers_held, service.pid, sampler.loop_tids)
                                 if callers_held is not None else None)
        row.update(count=count, ok=ok, last_s=last, calls=fs.counter("arrived") - arrived_before,
                   threads=(threads_before, sampler.threads), health=phase_figures(samples, started, ended),
                   rss_per_report_kib=(sampler.rss_kib - rss_before) / max(1, count), fds=fds, held=held,
                   alive=service.alive(), answer_kib=largest / 1024)
        return row
    finally:
        for s in socks:
            s.close()
        if link:
            os.unlink(link)
        if os.path.exists(delay_file):
            os.unlink(delay_file)
        if not fs.close(service):
            print("WARNING: %s could not be unmounted" % fs.mountpoint, file=sys.stderr)
        if service is not None:
            service.stop()
        if read_end is not None:
            os.close(read_end)
        if limit is not None:
            limit.close()


def signal_round(name, binary, case_name, hangfs):
    """One signal case for one binary: reports parked on a dead mount, the
    signal once a call is held, then a new process of the same binary
    started on the same port until it answers there (again every 0.1 s
    while one exits at once); the mount answers HOLD s after the signal.
    Returns when the new process answers and the old one is reaped, or after
    HOLD + REBIND_LIMIT s."""
    case = CASES[case_name]
    fs = BlockFS(daemon=[hangfs]).start()
    old, new, socks, stderr = None, None, [], None
    row = {"case": case_name, "name": name}
    try:
        old = Service(env={"STORAGE_PATHS": os.path.join(fs.mountpoint, "p0")}, binary=binary).__enter__()
        fs.hold()
        socks = send_reports(old.port, case["reports"])
        support.wait_until(lambda: fs.waiting() >= 1, 10)
        row["held"] = fs.waiting()
        signalled = time.monotonic()
        old.proc.send_signal(case["signal"])
        first_try, attempts, bound, ended, reaped, released = None, 0, None, None, None, False
        launched = None
        while time.monotonic() < signalled + case["hold"] + REBIND_LIMIT:
            now = time.monotonic()
            if not released and now >= signalled + case["hold"]:
                fs.release()
                released = True
            if ended is None and support.main_thread_state(old.pid) in ("Z", None):
                ended = now - signalled
            if reaped is None and old.proc.poll() is not None:
                reaped = now - signalled
            if bound is None:
                if new is not None and new.poll() is not None:
                    stderr.seek(0)
                    text = stderr.read().decode("utf-8", "replace").strip()
                    if first_try is None:
                        first_try = "exited %d: %s" % (new.returncode, (text.splitlines() or [""])[0][:80])
                    stderr.close()
                    new = None
                if new is None and (launched is None or now - launched >= 0.1):
                    stderr = tempfile.TemporaryFile()
                    new = harness.launch("127.0.0.1:%d" % old.port, {"STORAGE_PATHS": "/"},
                                         stdout=subprocess.DEVNULL, stderr=stderr, binary=binary)
                    launched, attempts = now, attempts + 1
                elif new is not None and old.port in harness.listening_ports(new.pid):
                    try:
                        with socket.create_connection(("127.0.0.1", old.port), timeout=1) as c:
                            c.sendall(HEALTH)
                            if support.read_response(c)[2] == b"OK":
                                bound = time.monotonic() - signalled
                                if first_try is None:
                                    first_try = "answered"
                    except OSError:
                        pass
            if bound is not None and reaped is not None and released:
                break
            time.sleep(0.01)
        row.update(first_try=first_try or "(none)", attempts=attempts, bound_s=bound, ended_s=ended,
                   reaped_s=reaped, status=old.proc.returncode, hold=case["hold"])
        return row
    finally:
        for c in socks:
            c.close()
        fs.release()
        if new is not None and new.poll() is None:
            new.kill()
            new.wait(timeout=harness.DEFAULT_TIMEOUT)
        if stderr is not None and not stderr.closed:
            stderr.close()
        if not fs.close(old):
            print("WARNING: %s could not be unmounted" % fs.mountpoint, file=sys.stderr)
        if old is not None:
            old.stop()


SIGNAL_HEAD = ("| case | server | round | statfs calls held at the signal | first new process on the port "
               "| new processes started | new one answers on the port after | old one ended (zombie) after "
               "| old one reaped after | exit status |\n|---|---|---:|---:|---|---:|---:|---:|---:|---:|")


def signal_line(row, r):
    def secs(v):
        return "%.2f s" % v if v is not None else "> %.0f s" % (row["hold"] + REBIND_LIMIT)
    return "| %s | %s | %d | %s | %s | %d | %s | %s | %s | %s |" % (
        row["case"], row["name"], r + 1, row["held"], row["first_try"].replace("|", "/"), row["attempts"],
        secs(row["bound_s"]), secs(row["ended_s"]), secs(row["reaped_s"]), row["status"])


def print_case(row, r):
    n, fail, p50, p99, mx = row["health"]
    capped = row["ok"] < row["count"]
    held = row["by_thread_held"]
    print("| %s | %s | %d | %d / %d | %s | %d%s | %d / %d%s | %d / %d | %d / %d / %.1f / %.1f / %.1f | %.1f | %s | %s%s "
          "| %.1f |" % (
        row["case"], row["name"], r + 1, row["ok"], row["count"],
        ("> %.0f s (cap)" % CASE_LIMIT) if capped else "%.1f s" % row["last_s"], row["calls"],
        " (%d held)" % row["held"] if row["held"] >= 0 else "", *row["by_thread"],
        " (%d / %d)" % held if held is not None else "", *row["threads"],
        n, fail, p50, p99, mx, row["rss_per_report_kib"], row["fds"] if row["fds"] >= 0 else "",
        "yes" if row["alive"] else "NO", "" if row["limited"] or "pids" not in row["case"] else " (no pids limit)",
        row["answer_kib"]), flush=True)


def parse_row(text):
    parts = text.split(":")
    kind, count = parts[0], int(parts[1])
    pids_max = int(parts[2][4:]) if len(parts) > 2 and parts[2].startswith("pids") else 0
    if kind not in ("dead", "recovering", "slow"):
        raise SystemExit("unknown row kind %r" % kind)
    return kind, count, pids_max


def print_dead(row, r):
    b, p = row["burst"], row["parked"]
    print("| %s | %d | %d (%d) | %d / %d / %.1f / %.1f / %.1f | %d / %d / %.1f / %.1f / %.1f "
          "| %d | %.0f / %.0f | %d / %d / %d | %.1f s | %s |" % (
              row["name"], r + 1, row["count"], row["reached"], *b, *p, row["reports_ok"],
              *row["rss_mib"], *row["threads"], row["settle_s"], "yes" if row["alive"] else "NO"),
          flush=True)


def print_slow(row, r, delay):
    within = 2 * delay + 3
    unlimited = ":pids" in row["row"] and not row["limited"]
    print("| %s | %s | %d | %d / %d | %d / %d | %d | %.1f s%s | %.0f | %s |" % (
        row["row"] + (" (no pids controller)" if unlimited else ""), row["name"], r + 1,
        row["ok"], row["count"], *row["threads"], row["calls"], row["answered_s"],
        "" if row["answered_s"] <= within else " (over %.0f s)" % within, row["rss_mib"],
        "yes" if row["alive"] else "NO"), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", default="recovering:10000,slow:2000,slow:10000,slow:2000:pids200",
                        help="comma-separated KIND:N[:pidsM]")
    parser.add_argument("--delay", type=float, default=10.0, help="seconds a held call takes (recovering, slow)")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--cases", help="comma-separated cases (%s) instead of --rows" % ",".join(CASES))
    parser.add_argument("binaries", nargs="+", metavar="NAME=BINARY")
    args = parser.parse_args()
    if args.cases:
        support.raise_nofile(20000)
        hangfs = build_hangfs()
        pairs = [b.split("=", 1) for b in args.binaries]
        print("| case | server | round | full reports | last answer after last request | statfs calls (held at end of hold) "
              "| of them on the loop's threads / others (until the end of the hold) "
              "| threads before / peak | /health n / fail / p50 / p99 / max ms | peak RSS KiB per report "
              "| descriptors at end of hold | alive | largest answer KiB |")
        print("|---|---|---:|---:|---:|---:|---:|---:|---|---:|---:|---|---:|")
        signal_lines = []
        for r in range(args.rounds):
            for case in args.cases.split(","):
                for name, binary in pairs:
                    if "signal" in CASES[case]:
                        line = signal_line(signal_round(name, binary, case, hangfs), r)
                        print(line, file=sys.stderr, flush=True)
                        signal_lines.append(line)
                    else:
                        print_case(case_round(name, binary, case, hangfs), r)
        if signal_lines:
            print()
            print(SIGNAL_HEAD)
            print("\n".join(signal_lines), flush=True)
        return
    rows = [parse_row(r) for r in args.rows.split(",")]
    support.raise_nofile(max(count for _, count, _ in rows) * 2 + 1000)
    hangfs = build_hangfs()
    pairs = [b.split("=", 1) for b in args.binaries]

    if any(kind == "dead" for kind, _, _ in rows):
        print("| server | round | parked (statfs calls held) | /health burst n / fail / p50 / p99 / max ms "
              "| /health parked n / fail / p50 / p99 / max ms | reports ok | RSS before / peak MiB "
              "| threads before / peak / after | back to baseline | alive |")
        print("|---|---:|---:|---|---|---:|---|---|---:|---|")
    if any(kind != "dead" for kind, _, _ in rows):
        print("| row | server | round | full reports | threads before / peak | statfs calls | "
              "last answer after last request (delay %.0f s) | peak RSS MiB | alive |" % args.delay)
        print("|---|---|---:|---:|---:|---:|---:|---:|---|")
    for r in range(args.rounds):
        for kind, count, pids_max in rows:
            for name, binary in pairs:
                if kind == "dead":
                    print_dead(one_round(name, binary, count, hangfs), r)
                else:
                    print_slow(slow_round(name, binary, kind, count, pids_max, args.delay, hangfs), r, args.delay)


if __name__ == "__main__":
    main()
