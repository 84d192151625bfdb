"""Malformed and smuggling-style requests, from the message syntax rules of
HTTP/1.1 (RFC 9112) and the choices this server makes where the rules leave
one.

Every request of the request table (tests/requests) is sent together with a
second, well-formed request (FOLLOW) in the same write. The table names every answer the
connection must carry, in order: a refusal is the exact bytes of one of the
server's canned refusals, after which the server closes the connection and
never answers what followed; a valid request is answered once, and then
FOLLOW is answered too (unless the first request ends the connection). So a
request whose body or framing is read differently than intended shows up as
an answer too many or too few.

The server's rules, as tested:
- bare LF ends lines in the head; empty lines before a request are skipped;
- the version is exactly HTTP/DIGIT.DIGIT (else plain 400); a major version
  other than 1 gets 505;
- obs-fold, a line without a colon, two Host fields: plain 400;
- whitespace before the colon: "invalid header name"; a control byte other
  than HTAB, or DEL, in a value: "invalid header value";
- Transfer-Encoding other than exactly one "chunked" coding: 501;
  Transfer-Encoding beside Content-Length: plain 400;
- Content-Length not all digits, or repeats that differ: plain 400 (equal
  repeats are accepted);
- chunk-size lines end in CRLF and hold at most 15 hex digits; chunk data is
  followed by CRLF: else plain 400.
"""

import socket
import subprocess
import time
import unittest

import support  # noqa: F401  # pyright: ignore[reportUnusedImport] (puts the black-box harness on the path)
import harness  # the path to it is set by support
from harness import FOLLOW
from support import Service

# The cases come from the request table (tests/requests), whose answers.txt
# describes the format: (name, request, answers expected on the connection
# for request + FOLLOW), answers as the refusal's bytes or the status line of
# a served /health answer.
OK = b"HTTP/1.1 200 OK"
OK10 = b"HTTP/1.0 200 OK"
_SERVED = {"ok": OK, "ok-http/1.0": OK10}
REFUSALS = {answer: name for name, answer in harness.REFUSALS.items()}
TOO_LARGE = harness.REFUSALS["header-too-large"]

TABLE = {topic: [(name, request, [_SERVED.get(a) or harness.REFUSALS[a] for a in answers])
                 for name, request, answers in harness.request_cases(topic)]
         for topic in harness.REQUEST_TOPICS}
EVERY_CASE = [case for topic in harness.REQUEST_TOPICS for case in TABLE[topic]]


def get(start):
    return start + b"\r\nHost: x\r\n\r\n"


# Sizes around the head limit (1 MiB, plus room for the fields).
MIB = 1 << 20
HUGE = [
    ("request line over 1 MiB",
     get(b"GET /health?" + b"a" * (MIB + 8192) + b" HTTP/1.1"), [TOO_LARGE]),
    ("request line of almost 1 MiB",
     get(b"GET /health?" + b"a" * (MIB - 64) + b" HTTP/1.1"), [OK, OK]),
]

WAIT = 10.0


def describe(expected):
    return [REFUSALS.get(e, e.decode()) for e in expected]


class SmugglingTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.service = Service().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def exchange(self, request, expected, byte_by_byte=False):
        """Sends request + FOLLOW and reads the answers until the server
        closes the connection; where the last expected answer keeps it open,
        half-closes it once that many answers are in, after which only an
        answer too many could come. Returns the answers (a served /health
        answer as its status line, any other as its bytes) and whether the
        server closed within WAIT seconds of the last one."""
        ends_open = expected[-1] == OK
        data = request + FOLLOW
        got = []
        with self.service.connect(timeout=WAIT) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if byte_by_byte:
                for i in range(len(data)):
                    try:
                        s.send(data[i:i + 1])
                    except (BrokenPipeError, ConnectionResetError):
                        break
                    time.sleep(0.0005)
            else:
                s.sendall(data)
            # A reset instead of a close loses answers at clients that have
            # not read them yet, so it fails the case.
            reader = harness.Reader(s, reset_ok=False)
            half_closed = False
            try:
                while True:
                    if ends_open and not half_closed and len(got) >= len(expected):
                        s.shutdown(socket.SHUT_WR)
                        half_closed = True
                    if reader.closed():
                        return got, True
                    raw, (status, _, body) = reader.answer()
                    got.append(status if status in (OK, OK10) and body == b"OK" else raw)
            except socket.timeout:
                return got, False
            except EOFError as e:
                got.append("an incomplete answer (%s)" % e)
                return got, True
            except ConnectionResetError:
                self.fail("connection reset after %r" % got)

    def check(self, table, byte_by_byte=False):
        for name, request, expected in table:
            with self.subTest(name):
                got, closed = self.exchange(request, expected, byte_by_byte)
                self.assertEqual(got, expected, "expected %s" % describe(expected))
                self.assertTrue(closed, "connection still open %ds after the last answer" % WAIT)
        self.assertTrue(self.service.alive())

    def test_every_case_of_the_request_table(self):
        for topic in harness.REQUEST_TOPICS:
            self.check(TABLE[topic])

    def test_request_line_past_the_head_limit_gets_431(self):
        self.check(HUGE)

    def test_same_outcome_one_byte_at_a_time(self):
        """However the bytes are split into reads, the outcome is the same."""
        self.check(EVERY_CASE, byte_by_byte=True)


ROUNDS = 200
AT_ONCE = 64


class ConcurrentRefusalsTest(unittest.TestCase):
    """Refusals that overlap: every connection that is refused stays open
    for a short while to drain what its client still sends, and many such
    connections at once must each get their own refusal."""

    def test_many_refusals_at_once(self):
        cases = [(name, request, expected[0])
                 for name, request, expected in EVERY_CASE if expected[0] in REFUSALS]
        with Service() as service:
            def check_alive(when):
                """Fails with the exit status and last words of a service
                that died (a dying one may still take a moment to go)."""
                try:
                    status, _, body = service.get(FOLLOW, timeout=WAIT)
                    if (status, body) == (OK, b"OK"):
                        return
                except OSError:
                    pass
                try:
                    service.proc.wait(timeout=WAIT)
                except subprocess.TimeoutExpired:
                    self.fail("the service stopped answering %s but did not exit" % when)
                self.fail("the service died %s (exit status %s): %s"
                          % (when, service.proc.returncode, service.stderr_text().strip()))

            for round_ in range(ROUNDS):
                socks = []
                wrong = []
                try:
                    for i in range(AT_ONCE):
                        socks.append((cases[(round_ * AT_ONCE + i) % len(cases)],
                                      service.connect(timeout=WAIT)))
                    for (_, request, _), s in socks:
                        s.sendall(request + FOLLOW)
                    for i, ((name, _, refusal), s) in enumerate(socks):
                        raw = b""
                        # Every other client leaves as soon as it has its
                        # refusal, while the service still waits for its close.
                        while not (i % 2 and len(raw) >= len(refusal)):
                            data = s.recv(65536)
                            if not data:
                                break
                            raw += data
                        if raw != refusal:
                            wrong.append((name, raw[:200]))
                except OSError as e:
                    check_alive("in round %d" % round_)
                    raise AssertionError("round %d: %r" % (round_, e))
                finally:
                    for _, s in socks:
                        s.close()
                self.assertEqual(wrong, [], "round %d: answers other than the refusal" % round_)
            check_alive("after %d rounds" % ROUNDS)


if __name__ == "__main__":
    unittest.main()
