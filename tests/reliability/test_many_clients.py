"""Fifteen thousand keep-alive connections at once.

All of them are opened first and left idle; then each sends GET /health and
must get a correct answer while every other connection stays open. An idle
connection must cost the service less than 1 KiB of resident memory: the
growth is measured from a baseline taken after a warm-up of 100 connections,
so one-off allocations (thread buffers, the allocator's first arenas) do not
count against the connections.

The process's open-file hard limit here is 20,000; the test raises the soft
limit of the service and of itself up to it.
"""

import errno
import selectors
import socket
import time
import unittest

import support
from support import HEALTH, Service, log

CONNECTIONS = 15_000
WARM_UP = 100
BUDGET_BYTES = 1024      # resident memory per idle connection
NOFILE = 20_000

CONNECT_BATCH = 500
WAIT = 60.0              # liveness bound for each phase


class Clients:
    """Many non-blocking client sockets driven by one epoll selector."""

    def __init__(self, port):
        self.port = port
        self.sel = selectors.DefaultSelector()
        self.socks = []

    def open(self, count):
        """Opens count more connections; returns once all are established."""
        opened = 0
        while opened < count:
            batch = []
            for _ in range(min(CONNECT_BATCH, count - opened)):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                err = s.connect_ex(("127.0.0.1", self.port))
                if err not in (0, errno.EINPROGRESS):
                    s.close()
                    raise OSError(err, "connect: %s" % errno.errorcode.get(err, err))
                batch.append(s)
                self.sel.register(s, selectors.EVENT_WRITE)
            pending = set(batch)
            deadline = time.monotonic() + WAIT
            while pending:
                if time.monotonic() > deadline:
                    raise TimeoutError("%d connects still pending after %ds" % (len(pending), WAIT))
                for key, _ in self.sel.select(timeout=1.0):
                    s = key.fileobj
                    if s not in pending:
                        continue
                    err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if err:
                        raise OSError(err, "connect: %s" % errno.errorcode.get(err, err))
                    pending.discard(s)
                    self.sel.unregister(s)
            self.socks.extend(batch)
            opened += len(batch)

    def request_all(self, socks):
        """Sends one GET /health on each of socks and reads one answer from
        each; returns {socket: answer bytes}. The connections stay open."""
        for s in socks:
            s.send(HEALTH)   # fits any empty send buffer at once
        answers = {s: b"" for s in socks}
        for s in socks:
            self.sel.register(s, selectors.EVENT_READ)
        pending = set(socks)
        deadline = time.monotonic() + WAIT
        while pending:
            if time.monotonic() > deadline:
                raise TimeoutError("%d connections unanswered after %ds" % (len(pending), WAIT))
            for key, _ in self.sel.select(timeout=1.0):
                s = key.fileobj
                data = s.recv(65536)
                if not data:
                    raise EOFError("a connection was closed; it had %r" % answers[s])
                answers[s] += data
                if complete(answers[s]):
                    pending.discard(s)
                    self.sel.unregister(s)
        return answers

    def close(self):
        for s in self.socks:
            s.close()
        self.socks = []
        self.sel.close()


def complete(raw):
    end = raw.find(b"\r\n\r\n")
    if end < 0:
        return False
    for line in raw[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(raw) >= end + 4 + int(value)
    return False


class ManyClientsTest(unittest.TestCase):

    def test_fifteen_thousand_keep_alive_connections(self):
        limit = support.raise_nofile(NOFILE)
        self.assertGreaterEqual(limit, CONNECTIONS + 100,
                                "this process may open only %d files" % limit)
        service = Service(nofile=NOFILE).__enter__()
        self.addCleanup(service.stop)
        clients = Clients(service.port)
        self.addCleanup(clients.close)
        fds_start = support.baseline(service.fds)
        rss_start = service.rss_kib()

        # Warm-up: 100 connections, each answered once and kept open.
        clients.open(WARM_UP)
        for s, raw in clients.request_all(clients.socks).items():
            self.check_answer(raw)
        rss_warm = service.rss_kib()

        # The rest, opened and left idle until every one is accepted.
        clients.open(CONNECTIONS - WARM_UP)
        accepted = support.wait_until(lambda: service.fds() >= fds_start + CONNECTIONS, WAIT, 0.2)
        self.assertTrue(accepted, "the service holds %d descriptors; expected %d + %d"
                        % (service.fds(), fds_start, CONNECTIONS))
        rss_idle = service.rss_kib()

        # Every connection asks once; all are answered and none is closed.
        answers = clients.request_all(clients.socks[WARM_UP:])
        for raw in answers.values():
            self.check_answer(raw)
        self.assertEqual(len(answers), CONNECTIONS - WARM_UP)
        self.assertEqual(service.fds(), fds_start + CONNECTIONS, "connections were closed")
        rss_after = service.rss_kib()

        idle_per = (rss_idle - rss_warm) * 1024 / (CONNECTIONS - WARM_UP)
        after_per = (rss_after - rss_warm) * 1024 / (CONNECTIONS - WARM_UP)
        log("many clients: %d connections held (soft limit %d); RSS %d KiB at start, %d KiB after "
            "%d warm-up connections, %d KiB with all idle, %d KiB after every one was answered; "
            "%.0f bytes per idle connection, %.0f bytes per answered one (budget %d)"
            % (CONNECTIONS, limit, rss_start, rss_warm, WARM_UP, rss_idle, rss_after,
               idle_per, after_per, BUDGET_BYTES))
        self.assertLessEqual(idle_per, BUDGET_BYTES)
        self.assertLessEqual(after_per, BUDGET_BYTES)

        # Gone again, every descriptor is given back.
        clients.close()
        fds_end = support.settle(service.fds, fds_start, WAIT)
        log("many clients: descriptors %d at start, %d after all closed" % (fds_start, fds_end))
        self.assertEqual(fds_end, fds_start)
        self.assertTrue(service.alive())

    def check_answer(self, raw):
        head, _, body = raw.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        self.assertEqual(lines[0], b"HTTP/1.1 200 OK", raw)
        self.assertEqual(body, b"OK", raw)
        self.assertNotIn(b"connection: close", head.lower(), raw)


if __name__ == "__main__":
    unittest.main()
