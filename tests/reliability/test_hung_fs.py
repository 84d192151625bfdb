"""A file system whose statfs hangs holds only the requests that measure it.

The mount is blockfs.py (FUSE), whose statfs waits while the test holds it.
Hundreds of /storage requests get stuck in it at once; meanwhile the service
must answer /health on new and on older keep-alive connections, take new
connections, hold the stuck requests with a few threads and calls (not one
each), and afterwards give every stuck request its full report, from a call
that began after the request came, and drop the threads it took on. When the
daemon behind the mount dies, the stuck requests must end with the kernel's
error in their records. A fatal error ends the process at once, whatever is
held. When every call is slow rather than held, each path of a report
(several directories, one directory under several spellings, more than 64)
is met on the loop's thread once and then measured by the pool, a few
calls for all the reports that wait for it.

Needs root (to mount), /dev/fuse, fuse3 and python3-fusepy, which
`bash scripts/deps.sh reliability` installs.
"""

import errno
import json
import os
import selectors
import tempfile
import threading
import time
import unittest

import support
from support import HEALTH, STORAGE, BlockFS, Service, log, read_response

# Enough that most of them go to the pool for slow paths (the first one
# holds a loop thread until the watchdog relieves it), few enough for CI.
STUCK = 1000

# Requests for one file system that does not answer share a few calls: the
# one that held a loop thread before the file system was known to be slow,
# and at most this many at once in the pool.
CALLS_PER_PATH = 2

BLOCK = 4096
TOTAL = BLOCK * 1_000_000
AVAILABLE = BLOCK * 250_000

# How long each statfs takes on a slow file system: far more than the two
# ticks of the watchdog's clock that mark a path slow.
SLOW_CALL = 0.2

# Liveness bounds: generous, they only turn "never" into a failure.
ANSWER_WAIT = 10.0
STUCK_WAIT = 60.0
SETTLE_WAIT = 10.0


def send_stuck_requests(service, count):
    """Opens count connections, each sending one /storage request; returns
    the sockets, unread."""
    socks = []
    for _ in range(count):
        s = service.connect(timeout=60)
        s.sendall(STORAGE)
        socks.append(s)
    return socks


def answered(socks):
    """The sockets among socks that have something to read now."""
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
    try:
        return [key.fileobj for key, _ in sel.select(timeout=0)]
    finally:
        sel.close()


class HungStatfsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        support.require("mount")

    def setUp(self):
        self.fs = BlockFS()
        self.service = None
        self.socks = []
        self.addCleanup(self.cleanup)
        self.fs.start()
        self.paths = [self.fs.mountpoint, "/"]
        self.service = Service(env={"STORAGE_PATHS": ",".join(self.paths)}).__enter__()

    def cleanup(self):
        for s in self.socks:
            s.close()
        if not self.fs.close(self.service):
            log("WARNING: %s could not be unmounted" % self.fs.mountpoint)

    def hold_requests(self, count, others=0):
        """Holds the mount and gets count /storage requests stuck in it
        (others: statfs calls of the test's own that are held as well)."""
        self.fs.hold()
        socks, self.sent_at = [], []
        for _ in range(count):
            self.sent_at.append(time.monotonic())
            socks += send_stuck_requests(self.service, 1)
        self.socks.extend(socks)
        port = self.service.port
        got = support.wait_until(lambda: support.all_read(port, count), STUCK_WAIT)
        self.assertTrue(got, "the service had not read every request within %ds: %d open, %d unread"
                        % ((STUCK_WAIT,) + support.unread_on_server(port)))
        got = support.wait_until(lambda: self.fs.waiting() >= 1 + others, STUCK_WAIT)
        self.assertTrue(got, "no statfs call of the service's reached the file system within %ds"
                        % STUCK_WAIT)
        return socks

    def check_health(self, answer, how):
        status, _, body = answer
        self.assertEqual((status, body), (b"HTTP/1.1 200 OK", b"OK"), how)

    def check_mount_report(self, answer, mount_record):
        status, _, body = answer
        self.assertEqual(status, b"HTTP/1.1 200 OK")
        records = json.loads(body)
        self.assertEqual([r["path"] for r in records], self.paths)
        self.assertEqual(records[0], mount_record)
        self.assertNotIn("error", records[1])
        self.assertGreater(records[1]["totalBytes"], 0)

    def test_stuck_statfs_holds_only_its_requests(self):
        threads_before = self.service.threads()

        # A keep-alive connection that was in use before anything got stuck.
        old = self.service.connect(timeout=ANSWER_WAIT)
        self.socks.append(old)
        old.sendall(HEALTH)
        self.check_health(read_response(old), "keep-alive connection, before")

        stuck = self.hold_requests(STUCK)
        self.assertEqual(answered(stuck), [], "a request answered while its statfs was held")
        held = self.fs.waiting()
        self.assertLessEqual(held, 1 + CALLS_PER_PATH,
                             "%d requests for one held file system made %d calls" % (STUCK, held))

        # /health on a new connection, then on the older one.
        started = time.monotonic()
        self.check_health(self.service.get(HEALTH, timeout=ANSWER_WAIT), "new connection, while stuck")
        health_new = time.monotonic() - started
        started = time.monotonic()
        old.sendall(HEALTH)
        self.check_health(read_response(old), "keep-alive connection, while stuck")
        health_old = time.monotonic() - started

        # Further new connections are taken and served, one after another and
        # several open at once.
        for i in range(20):
            self.check_health(self.service.get(HEALTH, timeout=ANSWER_WAIT), "new connection %d" % i)
        extra = [self.service.connect(timeout=ANSWER_WAIT) for _ in range(20)]
        self.socks.extend(extra)
        for s in extra:
            s.sendall(HEALTH)
        for i, s in enumerate(extra):
            self.check_health(read_response(s), "concurrent new connection %d" % i)
        self.assertEqual(self.fs.waiting(), held, "the held calls changed while others were served")
        # Counted once the loop has shown a free thread: right after the last
        # call got stuck, the thread that replaces it may still be starting.
        threads_during = self.service.threads()

        self.fs.release()
        record = {
            "path": self.fs.mountpoint,
            "totalBytes": TOTAL,
            "usedBytes": TOTAL - AVAILABLE,
            "availableBytes": AVAILABLE,
            "totalGB": TOTAL / 2**30,
            "usedGB": (TOTAL - AVAILABLE) / 2**30,
            "availableGB": AVAILABLE / 2**30,
            "percentUsed": 75,
        }
        for i, s in enumerate(stuck):
            with self.subTest(request=i):
                s.settimeout(ANSWER_WAIT)
                self.check_mount_report(read_response(s), record)
        self.assertLessEqual(self.fs.served(), 1 + 2 * CALLS_PER_PATH, "calls were not shared")

        threads_after = support.settle(self.service.threads, threads_before, SETTLE_WAIT)
        log("hung statfs: %d requests held; /health took %.1f ms on a new connection and "
            "%.1f ms on an older keep-alive one; %d calls held; threads before %d, during %d, "
            "after %d" % (STUCK, health_new * 1000, health_old * 1000, held, threads_before,
                          threads_during, threads_after))
        # A held call holds a thread; the requests that wait for it hold
        # none. One more runs the loop in place of the thread that the first
        # call held.
        self.assertLessEqual(threads_during, threads_before + held + 1)
        self.assertEqual(threads_after, threads_before,
                         "threads did not return to the baseline within %ds" % SETTLE_WAIT)
        self.assertTrue(self.service.alive())

    def test_a_tiny_pids_limit_never_ends_the_service(self):
        """In a cgroup whose pids.max leaves no thread or a few to spare, a
        thread that cannot be created is tried again or done without: the
        service stays up, /health answers while the file system holds its
        calls, and every report is answered once the file system answers."""
        # The service runs three threads at rest (a sanitizer's runtime may
        # add one): pids.max equal to that leaves none to relieve the loop's
        # thread with, and the main thread, idle, takes the loop over.
        rest = self.service.threads()
        self.service.stop()
        for limit_n in sorted({rest, 4, 6, 8, 16}):
            with self.subTest(pids_max=limit_n):
                limit = support.PidsLimit.create(limit_n)
                if limit is None:
                    self.skipTest("no cgroup with a pids controller can be made here")
                self.addCleanup(limit.close)
                service = Service(env={"STORAGE_PATHS": ",".join(self.paths)}).__enter__()
                self.addCleanup(service.stop)
                limit.add(service.pid)
                self.fs.hold()
                socks = send_stuck_requests(service, 20)
                self.socks.extend(socks)
                self.assertTrue(support.wait_until(lambda: self.fs.waiting() >= 1, STUCK_WAIT))
                # The first report holds a loop thread; the loop goes on in
                # another, or in the main thread where none is left.
                self.check_health(service.get(HEALTH, timeout=ANSWER_WAIT), "while held")
                time.sleep(0.5)
                self.assertTrue(service.alive(), "the service ended under pids.max %d" % limit_n)
                self.fs.release()
                for i, s in enumerate(socks):
                    s.settimeout(STUCK_WAIT)
                    status, _, body = read_response(s)
                    self.assertEqual(status, b"HTTP/1.1 200 OK", "report %d" % i)
                    self.assertNotIn("error", json.loads(body)[0], "report %d" % i)
                self.check_health(service.get(HEALTH, timeout=ANSWER_WAIT), "after")
                self.assertTrue(service.alive())
                service.stop()
                limit.close()

    def test_each_slow_path_is_met_on_the_loop_once(self):
        """Reports whose paths all answer slowly: two directories, one
        directory under five spellings, seventy directories. Every report is
        answered in full; each configured path is met on the loop's thread
        once (by the first report that comes to it, before it is known to be
        slow) and gets a few calls from the pool, whatever the number of
        reports that wait for it."""
        self.service.stop()
        m = self.fs.mountpoint
        many = ["p%d" % i for i in range(70)]
        self.fs.volumes(["a", "b"] + many)
        cases = {
            "two slow directories": [m + "/a", m + "/b"],
            "one directory, five spellings": [m + "/a", m + "/a/", m + "/./a", m + "//a", m + "/a/."],
            "seventy slow directories": [m + "/" + n for n in many],
        }
        reports = 30
        self.fs.slow(SLOW_CALL)
        for case, paths in cases.items():
            with self.subTest(case=case):
                service = Service(env={"STORAGE_PATHS": ",".join(paths + ["/"])}).__enter__()
                self.addCleanup(service.stop)
                first = len(self.fs.call_records())
                socks = send_stuck_requests(service, reports)
                self.socks.extend(socks)
                for i, s in enumerate(socks):
                    s.settimeout(STUCK_WAIT)
                    status, _, body = read_response(s)
                    self.assertEqual(status, b"HTTP/1.1 200 OK", "report %d" % i)
                    records = json.loads(body)
                    self.assertEqual([r["path"] for r in records], paths + ["/"], "report %d" % i)
                    for r in records[:-1]:
                        self.assertNotIn("error", r, "report %d" % i)
                        self.assertEqual(r["totalBytes"], TOTAL, "report %d" % i)
                calls = self.fs.call_records()[first:]
                # The kernel hands the daemon one path for every spelling of
                # a directory: a path there stands for that many of ours.
                spellings = {}
                for p in paths:
                    name = "/" + os.path.relpath(os.path.normpath(p), m)
                    spellings[name] = spellings.get(name, 0) + 1
                made = {name: sum(1 for c in calls if c[4] == name) for name in spellings}
                on_loop = {name: sum(1 for c in calls if c[4] == name and c[3] == "orvane-loop")
                           for name in spellings}
                over = {name: n for name, n in made.items() if n > spellings[name] * (1 + 2 * CALLS_PER_PATH)}
                self.assertEqual(over, {}, "directories with more than a few calls per spelling, "
                                 "for %d reports" % reports)
                self.assertEqual(on_loop, spellings, "calls on the loop's thread per directory, "
                                 "against its spellings")
                log("%s: %d reports, %d statfs calls on %d directories, %d on the loop's thread"
                    % (case, reports, len(calls), len(spellings),
                       sum(1 for c in calls if c[3] == "orvane-loop")))
                self.assertTrue(service.alive())
                service.stop()
        self.fs.slow(0)

    def test_requests_share_calls_that_began_after_them(self):
        """Two waves of requests: the second comes while the first one's
        calls are held. Every answer must come from a call that began after
        its request was sent (a call's figures are never older than the
        request), with a few calls and threads for all of them."""
        self.fs.distinct()
        threads_before = self.service.threads()
        wave = 200
        first = self.hold_requests(wave)
        sent = list(self.sent_at)
        second = []
        for _ in range(wave):
            sent.append(time.monotonic())
            second += send_stuck_requests(self.service, 1)
        self.socks.extend(second)
        self.assertTrue(support.wait_until(lambda: support.all_read(self.service.port, 2 * wave), STUCK_WAIT))
        held = self.fs.waiting()
        threads_during = self.service.threads()
        self.fs.release()

        calls = None
        for i, s in enumerate(first + second):
            with self.subTest(request=i):
                s.settimeout(ANSWER_WAIT)
                status, _, body = read_response(s)
                self.assertEqual(status, b"HTTP/1.1 200 OK")
                records = json.loads(body)
                self.assertEqual([r["path"] for r in records], self.paths)
                self.assertNotIn("error", records[0])
                call = 250_000 - records[0]["availableBytes"] // BLOCK
                if calls is None or call not in calls:
                    calls = self.fs.calls()
                self.assertIn(call, calls, "an answer from a call the file system never saw")
                self.assertGreaterEqual(calls[call], sent[i],
                                        "request %d answered by call %d, which began %.3f s before it was sent"
                                        % (i, call, sent[i] - calls[call]))
        made = len(self.fs.calls())
        log("two waves of %d requests: %d statfs calls in all, %d held at once; threads before %d, during %d"
            % (wave, made, held, threads_before, threads_during))
        # The first wave: the call on the loop and the pool's; the second
        # waits for a free place, and then one or two calls answer it.
        self.assertLessEqual(made, 1 + 2 * CALLS_PER_PATH)
        self.assertLessEqual(threads_during, threads_before + 1 + CALLS_PER_PATH)

    def test_fatal_error_ends_the_process_at_once(self):
        """accept4 fails for good (EPERM, from a preloaded shim) while
        reports wait on a held statfs: the process prints its fatal line and
        exits at once, waiting for no stuck thread, and the kernel gives
        status 2 as soon as the held calls return."""
        shim = os.environ.get("ORVANE_ACCEPT_FAILS_LIB")
        if not shim:
            self.skipTest("ORVANE_ACCEPT_FAILS_LIB is not set (run through ctest)")
        trigger = os.path.join(tempfile.mkdtemp(prefix="orvane-accept-"), "fail")
        service = Service(env={"STORAGE_PATHS": ",".join(self.paths), "LD_PRELOAD": shim,
                               "ORVANE_ACCEPT_FAILS": trigger}).__enter__()
        self.addCleanup(service.stop)
        self.fs.hold()
        stuck = send_stuck_requests(service, 3)
        self.socks.extend(stuck)
        self.assertTrue(support.wait_until(lambda: self.fs.waiting() >= 1, STUCK_WAIT))
        # The watchdog has relieved the loop's thread once /health answers.
        self.check_health(service.get(HEALTH, timeout=ANSWER_WAIT), "while a call is held")
        with open(trigger, "w"):
            pass
        ended = time.monotonic()
        try:
            service.connect(timeout=ANSWER_WAIT).close()
        except OSError:
            pass
        fatal = "panic: accept tcp 127.0.0.1:%d: accept4: operation not permitted\n" % service.port
        printed = support.wait_until(lambda: service.stderr_text().startswith(fatal), ANSWER_WAIT, interval=0.01)
        took = time.monotonic() - ended
        self.assertTrue(printed, "no fatal line within %ds: %r" % (ANSWER_WAIT, service.stderr_text()[:300]))
        # The process has called _exit: its threads are gone but those held
        # in the file system, which the kernel ends as soon as their calls
        # return (a call that the daemon has taken cannot be cut short).
        main_state = support.wait_until(lambda: support.main_thread_state(service.pid) in ("Z", None),
                                        ANSWER_WAIT, interval=0.01)
        self.assertTrue(main_state, "the process is not ending: main thread state %r"
                        % support.main_thread_state(service.pid))
        self.fs.release()
        try:
            status = service.proc.wait(timeout=ANSWER_WAIT)
        except Exception:
            self.fail("the process still runs %.0f s after its held calls were answered" % ANSWER_WAIT)
        log("fatal accept error with held statfs calls: fatal line after %.0f ms, exit status %d once the "
            "calls returned" % (took * 1000, status))
        self.assertEqual(status, 2)

    def test_daemon_death_ends_stuck_requests(self):
        threads_before = self.service.threads()
        # The test's own statfs, held beside the service's, tells which error
        # the kernel gives a call in flight when the daemon dies.
        probe = {}

        def measure():
            try:
                os.statvfs(self.fs.mountpoint)
                probe["errno"] = 0
            except OSError as e:
                probe["errno"] = e.errno

        self.fs.hold()
        prober = threading.Thread(target=measure, daemon=True)
        prober.start()
        self.assertTrue(support.wait_until(lambda: self.fs.waiting() >= 1, STUCK_WAIT),
                        "the test's own statfs was not held")
        stuck = self.hold_requests(STUCK, others=1)

        self.fs.kill_daemon()
        prober.join(ANSWER_WAIT)
        self.assertFalse(prober.is_alive(), "statfs still hangs after the daemon died")
        self.assertIn(probe["errno"], support.ERRNO_TEXT,
                      "unexpected error for a call in flight: %s" % os.strerror(probe["errno"]))
        in_flight = support.ERRNO_TEXT[probe["errno"]]

        def failed(text):
            return {"path": self.fs.mountpoint, "totalBytes": 0, "usedBytes": 0,
                    "availableBytes": 0, "totalGB": 0, "usedGB": 0, "availableGB": 0,
                    "percentUsed": 0, "error": text}

        # A call that was held ends with the kernel's error for a call in
        # flight; a request that waited for the file system to answer makes
        # its call afterwards, and finds nobody behind the mount.
        not_connected = "transport endpoint is not connected"
        ended = {}
        for i, s in enumerate(stuck):
            with self.subTest(request=i):
                s.settimeout(ANSWER_WAIT)
                status, _, body = read_response(s)
                self.assertEqual(status, b"HTTP/1.1 200 OK")
                error = json.loads(body)[0].get("error")
                self.assertIn(error, (in_flight, not_connected))
                self.check_mount_report((status, _, body), failed(error))
                ended[error] = ended.get(error, 0) + 1
        self.assertGreaterEqual(ended.get(in_flight, 0), 1, "no held call ended with %r" % in_flight)

        # The mount is still there, with nobody behind it: a later call fails
        # at once with "not connected", for the test and for the service.
        with self.assertRaises(OSError) as caught:
            os.statvfs(self.fs.mountpoint)
        self.assertEqual(caught.exception.errno, errno.ENOTCONN)
        self.check_mount_report(self.service.get(STORAGE, timeout=ANSWER_WAIT),
                                failed("transport endpoint is not connected"))
        self.check_health(self.service.get(HEALTH, timeout=ANSWER_WAIT), "after the daemon died")

        threads_after = support.settle(self.service.threads, threads_before, SETTLE_WAIT)
        log("daemon death: %d held requests ended with %r; threads before %d, after %d"
            % (STUCK, ended, threads_before, threads_after))
        self.assertEqual(threads_after, threads_before,
                         "threads did not return to the baseline within %ds" % SETTLE_WAIT)

    def test_clients_that_leave_while_stuck(self):
        """Clients that give up on a stuck request and reset the connection:
        once the calls return, their descriptors and threads are freed."""
        self.check_health(self.service.get(HEALTH), "warm-up")
        fds_before = support.baseline(self.service.fds)
        threads_before = self.service.threads()

        stuck = self.hold_requests(100)
        for s in stuck:
            support.set_reset_on_close(s)
            s.close()
        self.socks.clear()
        self.check_health(self.service.get(HEALTH, timeout=ANSWER_WAIT), "while stuck")
        # A parked report whose client has gone is dropped at once: only the
        # one whose call holds a thread keeps its socket until the call
        # returns.
        fds_held = support.settle(self.service.fds, fds_before + 1, SETTLE_WAIT)
        self.assertLessEqual(fds_held, fds_before + 1,
                             "descriptors of clients that left still open while the call is held")
        self.fs.release()

        fds_after = support.settle(self.service.fds, fds_before, SETTLE_WAIT)
        threads_after = support.settle(self.service.threads, threads_before, SETTLE_WAIT)
        log("abandoned stuck requests: descriptors %d -> %d while held -> %d, threads %d -> %d"
            % (fds_before, fds_held, fds_after, threads_before, threads_after))
        self.assertEqual(fds_after, fds_before, "descriptors still open after %ds" % SETTLE_WAIT)
        self.assertEqual(threads_after, threads_before, "threads left after %ds" % SETTLE_WAIT)
        self.check_health(self.service.get(HEALTH, timeout=ANSWER_WAIT), "afterwards")
        self.assertTrue(self.service.alive())


if __name__ == "__main__":
    unittest.main()
