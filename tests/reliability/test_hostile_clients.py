"""Clients that read too slowly, send too slowly or vanish mid-exchange.

None of them may hold up the other clients, and once they are gone the
service must have let go of every descriptor they took.
"""

import collections
import concurrent.futures
import json
import socket
import threading
import time
import unittest

import support
from harness import Reader  # the path to it is set by support
from support import HEALTH, STORAGE, Service, log, read_response

# About 93 KB of report: 520 records, a quarter of them failed measurements.
PATHS = ",".join(["/", "/proc", "/tmp", "/no/such/path"] * 130)
RECORDS = 520

# A slow reader asks for this many reports in one write, several MB in all:
# more than the kernel buffers for a connection, so the service itself has
# to keep the rest until the reader takes it.
PIPELINED = 60

ANSWER_WAIT = 10.0
SETTLE_WAIT = 15.0
RESETS = 3000


def check_report(test, answer):
    status, _, body = answer
    test.assertEqual(status, b"HTTP/1.1 200 OK")
    records = json.loads(body)
    test.assertEqual(len(records), RECORDS)
    test.assertEqual([r["path"] for r in records[:4]], ["/", "/proc", "/tmp", "/no/such/path"])
    test.assertEqual(records[3].get("error"), "no such file or directory")


def small_window_socket(port):
    """A connection whose receive buffer is tiny, so the sender runs into a
    full window quickly."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(ANSWER_WAIT)
    s.connect(("127.0.0.1", port))
    return s


class SlowReader(threading.Thread):
    """Asks for PIPELINED reports at once, then reads one byte at a time,
    a pause after each, until told to hurry; then reads every answer."""

    def __init__(self, port, hurry):
        super().__init__(daemon=True)
        self.sock = small_window_socket(port)
        self.hurry = hurry
        self.trickled = 0
        self.answers = []
        self.error = None

    def run(self):
        try:
            self.sock.sendall(STORAGE * PIPELINED)
            first = b""
            while not self.hurry.is_set():
                byte = self.sock.recv(1)
                if not byte:
                    raise EOFError("closed after %d bytes" % self.trickled)
                first += byte
                self.trickled += 1
                time.sleep(0.002)
            # The bytes read so far start the first answer.
            reader = Reader(self.sock, first)
            self.answers = [reader.answer()[1] for _ in range(PIPELINED)]
        except Exception as e:  # reported by the test
            self.error = e
        finally:
            self.sock.close()


class HostileClientsTest(unittest.TestCase):

    def setUp(self):
        support.raise_nofile(8192)
        self.service = Service(env={"STORAGE_PATHS": PATHS}).__enter__()
        self.addCleanup(self.service.stop)
        # Warm-up, then the figures to come back to.
        check_report(self, self.service.get(STORAGE))
        self.fds_before = support.baseline(self.service.fds)
        self.threads_before = self.service.threads()

    def assert_let_go(self, what):
        fds = support.settle(self.service.fds, self.fds_before, SETTLE_WAIT)
        threads = support.settle(self.service.threads, self.threads_before, SETTLE_WAIT)
        log("%s: descriptors %d -> %d, threads %d -> %d"
            % (what, self.fds_before, fds, self.threads_before, threads))
        self.assertTrue(self.service.alive(), "the service died: %s" % self.service.stderr_text())
        self.assertEqual(fds, self.fds_before, "descriptors still open %ds later" % SETTLE_WAIT)
        self.assertEqual(threads, self.threads_before)

    def serve_others(self):
        """Ordinary clients: new connections, reports, and one keep-alive
        connection with many requests. Each must be answered in full."""
        for i in range(50):
            status, _, body = self.service.get(HEALTH, timeout=ANSWER_WAIT)
            self.assertEqual((status, body), (b"HTTP/1.1 200 OK", b"OK"), "health %d" % i)
        for _ in range(10):
            check_report(self, self.service.get(STORAGE, timeout=ANSWER_WAIT))
        with self.service.connect(timeout=ANSWER_WAIT) as s:
            for i in range(50):
                s.sendall(HEALTH)
                status, _, body = read_response(s)
                self.assertEqual((status, body), (b"HTTP/1.1 200 OK", b"OK"), "keep-alive %d" % i)

    def test_one_byte_reader_gets_the_whole_report(self):
        s = small_window_socket(self.service.port)
        with s:
            s.sendall(STORAGE)
            data = b""
            while True:
                byte = s.recv(1)
                if not byte:
                    break
                data += byte
                if data.endswith(b"\r\n0\r\n\r\n"):
                    break
        head, _, rest = data.partition(b"\r\n\r\n")
        self.assertIn(b"Transfer-Encoding: chunked", head)
        body = b""
        while True:
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line, 16)
            body += rest[:size]
            rest = rest[size + 2:]
            if size == 0:
                break
        self.assertEqual(rest, b"")
        check_report(self, (head.split(b"\r\n")[0], None, body))
        log("one-byte reader: %d bytes read one at a time" % len(data))
        self.assert_let_go("one-byte reader")

    def test_slow_readers_do_not_hold_others(self):
        hurry = threading.Event()
        readers = [SlowReader(self.service.port, hurry) for _ in range(5)]
        try:
            for r in readers:
                r.start()
            support.wait_until(lambda: all(r.trickled > 0 for r in readers), ANSWER_WAIT)
            self.serve_others()
            # Still reading their first answers: the others were served
            # while the slow ones had barely started.
            trickled = [r.trickled for r in readers]
            self.assertTrue(all(0 < t < 90000 for t in trickled), trickled)
        finally:
            hurry.set()
            for r in readers:
                r.join(120)
        for i, r in enumerate(readers):
            with self.subTest(reader=i):
                self.assertFalse(r.is_alive(), "reader %d never finished" % i)
                self.assertIsNone(r.error)
                self.assertEqual(len(r.answers), PIPELINED)
                for answer in r.answers:
                    check_report(self, answer)
        log("slow readers: %s bytes trickled while others were served" % trickled)
        self.assert_let_go("slow readers")

    def test_slow_senders_do_not_hold_others(self):
        senders = []
        for _ in range(20):
            s = self.service.connect(timeout=ANSWER_WAIT)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            senders.append(s)
        try:
            partial = HEALTH[:-4]
            sent = 0
            # Interleave: a byte from each slow sender, then ordinary traffic.
            for chunk in range(0, len(partial), 8):
                for s in senders:
                    for k in range(chunk, min(chunk + 8, len(partial))):
                        s.send(partial[k:k + 1])
                        time.sleep(0.0005)
                sent = min(chunk + 8, len(partial))
                status, _, body = self.service.get(HEALTH, timeout=ANSWER_WAIT)
                self.assertEqual((status, body), (b"HTTP/1.1 200 OK", b"OK"))
            self.assertEqual(sent, len(partial))
            self.serve_others()
            # The slow requests complete at last, and are answered.
            for s in senders:
                s.sendall(HEALTH[-4:])
            for i, s in enumerate(senders):
                status, _, body = read_response(s)
                self.assertEqual((status, body), (b"HTTP/1.1 200 OK", b"OK"), "slow sender %d" % i)
        finally:
            for s in senders:
                s.close()
        self.assert_let_go("slow senders")

    def test_clients_that_reset_mid_exchange(self):
        port = self.service.port
        chunk_head = (b"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                      b"1000\r\n" + b"a" * 100)
        length_head = b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + b"a" * 1000

        def read_some(s, n):
            got = b""
            while len(got) < n:
                data = s.recv(65536)
                if not data:
                    break
                got += data
            return got

        # (name, what the client does before it resets)
        kinds = [
            ("right after connecting", lambda s: None),
            ("inside the request line", lambda s: s.sendall(b"GET /stor")),
            ("inside the head", lambda s: s.sendall(STORAGE[:-2])),
            ("inside a body of known length", lambda s: s.sendall(length_head)),
            ("inside a chunked body", lambda s: s.sendall(chunk_head)),
            ("before reading the answer", lambda s: s.sendall(STORAGE)),
            ("after part of the answer", lambda s: (s.sendall(STORAGE), read_some(s, 1))),
            ("with many answers pending", lambda s: (s.sendall(HEALTH * 200 + STORAGE * 5),
                                                     read_some(s, 1))),
            ("during the close after a refusal", lambda s: (s.sendall(b"GET / HTTP/9.9\r\n\r\n"),
                                                           read_some(s, 1), s.sendall(b"x" * 5000))),
            ("after closing its side", lambda s: (s.sendall(STORAGE), s.shutdown(socket.SHUT_WR))),
        ]

        def one(i):
            name, act = kinds[i % len(kinds)]
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.settimeout(ANSWER_WAIT)
                s.connect(("127.0.0.1", port))
                act(s)
                return None
            except OSError as e:
                # The service may close first (after a refusal, say); that is
                # not what is tested here.
                return (name, repr(e))
            finally:
                support.set_reset_on_close(s)
                s.close()

        with concurrent.futures.ThreadPoolExecutor(max_workers=64) as pool:
            results = list(pool.map(one, range(RESETS)))
        problems = collections.Counter(r for r in results if r is not None)
        summary = "; ".join("%s: %s x%d" % (name, err, n) for (name, err), n in problems.most_common(12))
        self.assertTrue(self.service.alive(), "the service died (exit status %s) during %d resets: %s"
                        "\nclient-side errors: %s" % (self.service.proc.returncode, RESETS,
                                                      self.service.stderr_text().strip(), summary))
        # Connecting never fails, and nothing the clients wait for times out.
        self.assertFalse([p for p in problems if "timed out" in p[1] or "refused" in p[1]], summary)
        # The service still serves, new connections and keep-alive alike.
        self.serve_others()
        log("reset storm: %d clients reset mid-exchange (%d kinds); client-side errors: %s"
            % (RESETS, len(kinds), summary or "none"))
        self.assert_let_go("reset storm")


if __name__ == "__main__":
    unittest.main()
