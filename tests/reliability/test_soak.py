"""A bounded soak: keep-alive load on /health and /storage from wrk, plus
clients that vanish mid-exchange, for SOAK_SECONDS (30 unless the
environment's ORVANE_SOAK_SECONDS says otherwise). Afterwards the service is
alive, holds the descriptors it held before, has let go of extra threads,
and its resident memory grew by less than RSS_BOUND.
"""

import os
import re
import socket
import subprocess
import threading
import unittest

import support
from support import HEALTH, STORAGE, Service, log

SOAK_SECONDS = int(os.environ.get("ORVANE_SOAK_SECONDS", "30"))
WARM_SECONDS = 3
RSS_BOUND_KIB = 8 * 1024
SETTLE_WAIT = 15.0
VANISHING_MAX = 25_000     # per thread
VANISHING_THREADS = 2

PATHS = "/,/tmp,/proc,/no/such/path"


def wrk(port, path, connections, seconds):
    """Starts wrk against path; returns the process (stdout piped)."""
    return subprocess.Popen(
        ["wrk", "-t1", "-c%d" % connections, "-d%ds" % seconds,
         "http://127.0.0.1:%d%s" % (port, path)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def wrk_result(proc, seconds):
    out, _ = proc.communicate(timeout=seconds + 60)
    result = {"output": out, "exit": proc.returncode}
    m = re.search(r"(\d+) requests in", out)
    result["requests"] = int(m.group(1)) if m else None
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    result["non2xx"] = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    result["errors"] = tuple(int(x) for x in m.groups()) if m else (0, 0, 0, 0)
    return result


class Vanishing(threading.Thread):
    """Clients that leave in the middle, one after another, until stopped;
    several of these run side by side."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.stop = threading.Event()
        self.count = 0
        self.failures = []

    def one(self, kind):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.settimeout(10)
            s.connect(("127.0.0.1", self.port))
            if kind == 1:
                s.sendall(STORAGE[:7])
            elif kind == 2:
                s.sendall(STORAGE)
            elif kind == 3:
                s.sendall(STORAGE)
                s.recv(100)
            elif kind == 4:
                s.sendall(HEALTH * 50)
            elif kind == 5:
                s.sendall(b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 50000\r\n\r\n" + b"a" * 100)
            elif kind == 6:
                s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 1, 2\r\n\r\n")
                s.recv(100)
            if kind % 2:
                support.set_reset_on_close(s)
        except ConnectionRefusedError as e:
            self.failures.append(repr(e))
        except OSError:
            pass  # the service may close first; not what is measured here
        finally:
            s.close()

    def run(self):
        while not self.stop.is_set() and self.count < VANISHING_MAX:
            self.one(self.count % 7)
            self.count += 1


class SoakTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        support.require("wrk")

    def test_mixed_load_fails_no_request_and_leaks_nothing(self):
        support.raise_nofile(8192)
        service = Service(env={"STORAGE_PATHS": PATHS}).__enter__()
        self.addCleanup(service.stop)

        # Warm-up so that thread buffers and allocator arenas exist before
        # the baseline is taken.
        warm = [wrk(service.port, "/health", 32, WARM_SECONDS),
                wrk(service.port, "/storage", 16, WARM_SECONDS)]
        for p in warm:
            wrk_result(p, WARM_SECONDS)
        fds_before = support.baseline(service.fds)
        threads_before = support.baseline(service.threads)
        rss_before = service.rss_kib()

        vanishing = [Vanishing(service.port) for _ in range(VANISHING_THREADS)]
        load = [wrk(service.port, "/health", 48, SOAK_SECONDS),
                wrk(service.port, "/storage", 16, SOAK_SECONDS)]
        for v in vanishing:
            v.start()
        results = [wrk_result(p, SOAK_SECONDS) for p in load]
        for v in vanishing:
            v.stop.set()
            v.join(30)
        vanished = sum(v.count for v in vanishing)
        refused = [f for v in vanishing for f in v.failures]

        alive = service.alive()
        fds_after = support.settle(service.fds, fds_before, SETTLE_WAIT) if alive else None
        threads_after = support.settle(service.threads, threads_before, SETTLE_WAIT) if alive else None
        rss_after = service.rss_kib() if alive else None
        health, storage = results
        log("soak: %ds; /health %s requests (non-2xx %d, socket errors connect/read/write/timeout %s); "
            "/storage %s requests (non-2xx %d, socket errors %s); %d vanishing clients; "
            "descriptors %d -> %s; threads %d -> %s; RSS %d KiB -> %s KiB (bound +%d KiB)"
            % (SOAK_SECONDS, health["requests"], health["non2xx"], health["errors"],
               storage["requests"], storage["non2xx"], storage["errors"], vanished,
               fds_before, fds_after, threads_before, threads_after, rss_before, rss_after,
               RSS_BOUND_KIB))

        self.assertTrue(alive, "the service died (exit status %s): %s"
                        % (service.proc.returncode, service.stderr_text().strip()))
        self.assertFalse(refused, refused[:5])
        for name, r in (("/health", health), ("/storage", storage)):
            with self.subTest(path=name):
                self.assertEqual(r["exit"], 0, r["output"])
                self.assertIsNotNone(r["requests"], r["output"])
                self.assertGreater(r["requests"], 0, r["output"])
                self.assertEqual(r["non2xx"], 0, r["output"])
                connect, read, write, _ = r["errors"]
                self.assertEqual((connect, read, write), (0, 0, 0), r["output"])
        self.assertEqual(fds_after, fds_before, "descriptors not back to the baseline")
        self.assertEqual(threads_after, threads_before, "extra threads did not leave")
        self.assertLessEqual(rss_after - rss_before, RSS_BOUND_KIB)

        # Still serving.
        status, _, body = service.get(HEALTH)
        self.assertEqual((status, body), (b"HTTP/1.1 200 OK", b"OK"))


if __name__ == "__main__":
    unittest.main()
