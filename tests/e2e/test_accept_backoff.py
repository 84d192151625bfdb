"""The accept back-off: with the open-file limit exhausted the service logs
one line per retry, 5 ms doubling up to 1 s, and serves again as soon as
descriptors are free."""

import os
import re
import resource
import time
import unittest

from harness import DEFAULT_TIMEOUT, GET_HEALTH, Reader, Service

LINE = re.compile(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) http: Accept error: accept tcp \[::\]:(\d+): "
                  r"accept4: too many open files; retrying in "
                  r"(5ms|10ms|20ms|40ms|80ms|160ms|320ms|640ms|1s)$")
DELAYS = ["5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"]
FILE_LIMIT = 32
# Looks at the threads while the service waits out its back-off: 2 s in all.
SAMPLES = 40
SAMPLE_INTERVAL = 0.05


def low_file_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (FILE_LIMIT, FILE_LIMIT))


class StderrLines:
    """The complete lines of the service's standard error, as of the last
    wait_for()."""

    def __init__(self, svc):
        self.svc = svc
        self.lines = []

    def read(self):
        self.lines = self.svc.stderr_text().split("\n")[:-1]
        return self.lines

    def wait_for(self, predicate, what):
        """Rereads the lines until predicate(lines) holds."""
        deadline = time.monotonic() + DEFAULT_TIMEOUT
        while True:
            if predicate(self.read()):
                return self.lines
            if time.monotonic() > deadline:
                raise AssertionError("no %s on standard error; got %r" % (what, self.lines))
            time.sleep(0.02)


def runs(delays):
    """Splits a list of delays into runs of failures, each starting at 5ms."""
    out = []
    for d in delays:
        if d == "5ms":
            out.append([])
        elif not out:
            raise AssertionError("the first retry waits %s, not 5ms" % d)
        out[-1].append(d)
    return out


def thread_states(pid):
    """{thread id: its state letter} of the process's threads right now."""
    states = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                states[tid] = f.read().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that just ended
    return states


class AcceptBackoffTest(unittest.TestCase):
    def setUp(self):
        self.svc = Service(preexec_fn=low_file_limit).__enter__()
        self.addCleanup(self.svc.stop)
        self.err = StderrLines(self.svc)
        self.conns = []
        self.addCleanup(self.close_all)

    def close_all(self):
        for c in self.conns:
            c.close()
        self.conns = []

    def exhaust(self):
        """Opens connections the service holds open until it runs out of
        descriptors; the last one waits in the queue with a request."""
        for _ in range(2 * FILE_LIMIT):
            self.conns.append(self.svc.connect())
        waiting = self.svc.connect()
        self.addCleanup(waiting.close)
        waiting.sendall(GET_HEALTH)
        return waiting

    def delays(self):
        out = []
        for line in self.err.lines:
            m = LINE.match(line)
            self.assertIsNotNone(m, "unexpected line on standard error: %r" % line)
            self.assertEqual(int(m.group(2)), self.svc.port)
            out.append(m.group(3))
        return out

    def test_backs_off_logs_each_retry_and_recovers(self):
        started = int(time.time())
        waiting = self.exhaust()
        # A full run up to the cap: 5ms, doubling, then 1s.
        self.err.wait_for(lambda lines: lines and lines[-1].endswith(" 1s"), "retry after 1s")
        self.assertEqual(self.delays(), DELAYS)
        # Each line is stamped with the local time of its failure.
        for line in self.err.lines:
            stamp = time.mktime(time.strptime(LINE.match(line).group(1), "%Y/%m/%d %H:%M:%S"))
            self.assertLessEqual(started, stamp, line)
            self.assertLessEqual(stamp, time.time(), line)

        # While it waits out the back-off the loop sleeps: the connection
        # left in the queue must not wake it over and over. A loop it wakes
        # never blocks, so its thread is never seen sleeping (state S); one
        # that sleeps is seen so nearly every time. And the back-off allows
        # one retry per second at the cap, never more.
        started_window = time.monotonic()
        logged = len(self.err.read())
        seen = {}
        for _ in range(SAMPLES):
            for tid, state in thread_states(self.svc.proc.pid).items():
                seen.setdefault(tid, []).append(state)
            time.sleep(SAMPLE_INTERVAL)
        self.err.read()
        window = time.monotonic() - started_window
        # Threads seen in fewer than half the looks started or ended in the
        # window; the loop's runs through all of it.
        never_asleep = {tid: "".join(states) for tid, states in seen.items()
                        if len(states) >= SAMPLES // 2 and "S" not in states}
        self.assertEqual(never_asleep, {}, "threads never seen asleep in %d looks during the back-off" % SAMPLES)
        retries = len(self.err.lines) - logged
        self.assertLessEqual(retries, int(window) + 1,
                             "%d retries in %.1f s at a back-off of 1 s" % (retries, window))
        self.assertEqual(self.delays()[logged:], ["1s"] * retries)

        # Descriptors free again: the queued connection is served, and so is
        # a new one.
        self.close_all()
        self.assertEqual(Reader(waiting).answer()[1][0], b"HTTP/1.1 200 OK")
        waiting.close()
        with self.svc.connect() as fresh:
            fresh.sendall(GET_HEALTH)
            self.assertEqual(Reader(fresh).answer()[1][0], b"HTTP/1.1 200 OK")
        self.assertIsNone(self.svc.proc.poll())

        # A success resets the delay: every run of failures starts again at
        # 5ms (accepting the queued connections may take runs of its own).
        waiting = self.exhaust()
        self.err.wait_for(lambda lines: len(runs(self.delays())) >= 2 and len(runs(self.delays())[-1]) >= 3,
                          "second run of retries")
        for run in runs(self.delays()):
            self.assertEqual(run, (DELAYS + ["1s"] * len(run))[:len(run)])
        self.close_all()
        self.assertEqual(Reader(waiting).answer()[1][0], b"HTTP/1.1 200 OK")
        self.assertIsNone(self.svc.proc.poll())


if __name__ == "__main__":
    unittest.main()
