"""Malformed and smuggling-style requests, from the message syntax rules of
HTTP/1.1 (RFC 9112) and the choices this server makes where the rules leave
one.

Every request in the tables is sent together with a second, well-formed
request (FOLLOW) in the same write. The table names every answer the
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

from support import Service

FOLLOW = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"

_PLAIN = b"Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"


def _detail(code_reason, detail):
    return b"HTTP/1.1 " + code_reason + b": " + detail + b"\r\n" + _PLAIN + code_reason + b": " + detail


BAD = b"HTTP/1.1 400 Bad Request\r\n" + _PLAIN + b"400 Bad Request"
NAME = _detail(b"400 Bad Request", b"invalid header name")
VALUE = _detail(b"400 Bad Request", b"invalid header value")
HOST_MALFORMED = _detail(b"400 Bad Request", b"malformed Host header")
HOST_MISSING = _detail(b"400 Bad Request", b"missing required Host header")
CODING = b"HTTP/1.1 501 Not Implemented\r\n" + _PLAIN + b"Unsupported transfer encoding"
VERSION = _detail(b"505 HTTP Version Not Supported", b"unsupported protocol version")
TOO_LARGE = b"HTTP/1.1 431 Request Header Fields Too Large\r\n" + _PLAIN + b"431 Request Header Fields Too Large"

REFUSALS = {BAD: "400", NAME: "400 name", VALUE: "400 value", HOST_MALFORMED: "400 host",
            HOST_MISSING: "400 no host", CODING: "501", VERSION: "505", TOO_LARGE: "431"}

# A served /health answer, by the status line it must carry.
OK = b"HTTP/1.1 200 OK"
OK10 = b"HTTP/1.0 200 OK"


def head(*lines, start=b"POST /health HTTP/1.1", host=b"x"):
    """A request head: start line, a Host field (none when host is None),
    the given field lines, the empty line."""
    fields = ([b"Host:" + (b" " + host if host else b"")] if host is not None else []) + list(lines)
    return b"\r\n".join([start] + fields) + b"\r\n\r\n"


def chunked(body):
    return head(b"Transfer-Encoding: chunked") + body


def get(start):
    return head(start=start)


# (name, request, answers expected on the connection for request + FOLLOW)
CONTENT_LENGTH = [
    ("two different lengths", head(b"Content-Length: 5", b"Content-Length: 6") + b"hello!", [BAD]),
    ("different lengths in one list", head(b"Content-Length: 5, 6") + b"hello!", [BAD]),
    ("equal lengths twice", head(b"Content-Length: 5", b"Content-Length: 5") + b"hello", [OK, OK]),
    ("equal lengths in one list", head(b"Content-Length: 5, 5") + b"hello", [OK, OK]),
    ("equal lengths, list and field", head(b"Content-Length: 5,5", b"Content-Length: 5") + b"hello",
     [OK, OK]),
    ("length with a plus sign", head(b"Content-Length: +5") + b"hello", [BAD]),
    ("negative length", head(b"Content-Length: -1") + b"hello", [BAD]),
    ("hexadecimal length", head(b"Content-Length: 0x5") + b"hello", [BAD]),
    ("length with a decimal point", head(b"Content-Length: 5.0") + b"hello", [BAD]),
    ("length with a space inside", head(b"Content-Length: 1 0") + b"helloworld", [BAD]),
    ("length with trailing junk", head(b"Content-Length: 5abc") + b"hello", [BAD]),
    ("empty length", head(b"Content-Length:") + b"hello", [BAD]),
    ("length list with an empty element", head(b"Content-Length: 5,") + b"hello", [BAD]),
    ("length past 64 bits", head(b"Content-Length: 18446744073709551621") + b"hello", [BAD]),
    ("length of twenty nines", head(b"Content-Length: 99999999999999999999") + b"hello", [BAD]),
    ("whitespace around the length", head(b"Content-Length: \t 5 \t") + b"hello", [OK, OK]),
    ("body that holds a request", head(b"Content-Length: %d" % len(FOLLOW)) + FOLLOW, [OK, OK]),
    ("length on a GET", head(b"Content-Length: 5", start=b"GET /health HTTP/1.1") + b"hello",
     [OK, OK]),
]

TRANSFER_ENCODING = [
    ("length, then chunked", head(b"Content-Length: 5", b"Transfer-Encoding: chunked") + b"0\r\n\r\n",
     [BAD]),
    ("chunked, then length", head(b"Transfer-Encoding: chunked", b"Content-Length: 5") + b"0\r\n\r\n",
     [BAD]),
    ("chunked beside a zero length", head(b"Transfer-Encoding: chunked", b"Content-Length: 0")
     + b"0\r\n\r\n", [BAD]),
    ("chunked", chunked(b"0\r\n\r\n"), [OK, OK]),
    ("upper-case CHUNKED", head(b"Transfer-Encoding: CHUNKED") + b"0\r\n\r\n", [OK, OK]),
    ("chunked with trailing whitespace", head(b"Transfer-Encoding: chunked \t") + b"0\r\n\r\n",
     [OK, OK]),
    ("tab before chunked", head(b"Transfer-Encoding:\tchunked") + b"0\r\n\r\n", [OK, OK]),
    ("chunked then junk", head(b"Transfer-Encoding: chunked x") + b"0\r\n\r\n", [CODING]),
    ("chunkedx", head(b"Transfer-Encoding: chunkedx") + b"0\r\n\r\n", [CODING]),
    ("xchunked", head(b"Transfer-Encoding: xchunked") + b"0\r\n\r\n", [CODING]),
    ("quoted chunked", head(b'Transfer-Encoding: "chunked"') + b"0\r\n\r\n", [CODING]),
    ("chunked with a parameter", head(b"Transfer-Encoding: chunked;q=1") + b"0\r\n\r\n", [CODING]),
    ("chunked, identity", head(b"Transfer-Encoding: chunked, identity") + b"0\r\n\r\n", [CODING]),
    ("identity, chunked", head(b"Transfer-Encoding: identity, chunked") + b"0\r\n\r\n", [CODING]),
    ("gzip, chunked", head(b"Transfer-Encoding: gzip, chunked") + b"0\r\n\r\n", [CODING]),
    ("chunked, chunked", head(b"Transfer-Encoding: chunked, chunked") + b"0\r\n\r\n", [CODING]),
    ("chunked in two fields", head(b"Transfer-Encoding: chunked", b"Transfer-Encoding: chunked")
     + b"0\r\n\r\n", [CODING]),
    ("chunked and identity in two fields",
     head(b"Transfer-Encoding: chunked", b"Transfer-Encoding: identity") + b"0\r\n\r\n", [CODING]),
    ("empty element before chunked", head(b"Transfer-Encoding: , chunked") + b"0\r\n\r\n", [CODING]),
    ("empty transfer encoding", head(b"Transfer-Encoding:") + b"0\r\n\r\n", [CODING]),
    ("identity alone", head(b"Transfer-Encoding: identity") + b"0\r\n\r\n", [CODING]),
    ("space before the colon", head(b"Transfer-Encoding : chunked") + b"0\r\n\r\n", [NAME]),
    ("tab before the colon", head(b"Transfer-Encoding\t: chunked") + b"0\r\n\r\n", [NAME]),
    ("vertical tab before chunked", head(b"Transfer-Encoding: \x0bchunked") + b"0\r\n\r\n", [VALUE]),
    ("form feed after chunked", head(b"Transfer-Encoding: chunked\x0c") + b"0\r\n\r\n", [VALUE]),
    ("chunked on a folded line", head(b"Transfer-Encoding:\r\n chunked") + b"0\r\n\r\n", [BAD]),
    ("field folded into the one before", head(b"X-A: 1\r\n Transfer-Encoding: chunked")
     + b"0\r\n\r\n", [BAD]),
    ("chunked on HTTP/1.0", head(b"Transfer-Encoding: chunked", start=b"POST /health HTTP/1.0")
     + b"0\r\n\r\n", [OK10]),
    # An unknown field is no framing at all: the request has no body, so
    # what follows is the next request, and "0" is no request line.
    ("underscore instead of the dash", head(b"Transfer_Encoding: chunked", start=b"GET /health HTTP/1.1")
     + b"0\r\n\r\n", [OK, BAD]),
]

CHUNKED = [
    ("one chunk", chunked(b"5\r\nhello\r\n0\r\n\r\n"), [OK, OK]),
    ("chunk extensions", chunked(b'5;a=b;c\r\nhello\r\n0;x="y z"\r\n\r\n'), [OK, OK]),
    ("size of fifteen hex digits", chunked(b"00000000000000a\r\n0123456789\r\n0\r\n\r\n"), [OK, OK]),
    ("upper-case hex size", chunked(b"A\r\n0123456789\r\n0\r\n\r\n"), [OK, OK]),
    ("chunk data that holds a request", chunked(b"%x\r\n" % len(FOLLOW) + FOLLOW + b"\r\n0\r\n\r\n"),
     [OK, OK]),
    ("size of sixteen hex digits", chunked(b"000000000000000a\r\n0123456789\r\n0\r\n\r\n"), [BAD]),
    ("size past 64 bits", chunked(b"fffffffffffffffff\r\nhello\r\n0\r\n\r\n"), [BAD]),
    ("size with junk", chunked(b"5x\r\nhello\r\n0\r\n\r\n"), [BAD]),
    ("size with a trailing space", chunked(b"5 \r\nhello\r\n0\r\n\r\n"), [BAD]),
    ("size with a leading space", chunked(b" 5\r\nhello\r\n0\r\n\r\n"), [BAD]),
    ("negative size", chunked(b"-5\r\nhello\r\n0\r\n\r\n"), [BAD]),
    ("size with 0x", chunked(b"0x5\r\nhello\r\n0\r\n\r\n"), [BAD]),
    ("empty size", chunked(b"\r\nhello\r\n0\r\n\r\n"), [BAD]),
    ("size line ending in a bare LF", chunked(b"5\nhello\r\n0\r\n\r\n"), [BAD]),
    ("size line ending in a bare CR", chunked(b"5\rhello\r\n0\r\n\r\n"), [BAD]),
    ("no CRLF after the data", chunked(b"5\r\nhello0\r\n\r\n"), [BAD]),
    ("bare LF after the data", chunked(b"5\r\nhello\n0\r\n\r\n"), [BAD]),
    ("data longer than its size", chunked(b"3\r\nhello\r\n0\r\n\r\n"), [BAD]),
    ("data shorter than its size", chunked(b"7\r\nhello\r\n0\r\n\r\n"), [BAD]),
    ("NUL in a chunk extension", chunked(b"5;a\x00b\r\nhello\r\n0\r\n\r\n"), [BAD]),
    ("last chunk line ending in a bare LF", chunked(b"5\r\nhello\r\n0\n\r\n"), [BAD]),
]

# The trailer section is field lines like the head, and is held to the same
# rules. A line that is no field line must not be skipped as one: after
# "0\r\n", a client that leaves out the final empty line would otherwise have
# its next request swallowed as trailer fields.
TRAILER_SECTION = [
    ("trailer field", chunked(b"5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n"), [OK, OK]),
    ("two trailer fields", chunked(b"0\r\nX-T: 1\r\nX-U: 2\r\n\r\n"), [OK, OK]),
    ("trailer folded", chunked(b"0\r\nX-T: 1\r\n continued\r\n\r\n"), [BAD]),
    ("control byte in a trailer", chunked(b"0\r\nX-T: a\x01b\r\n\r\n"), [BAD]),
    ("trailer line ending in a bare LF", chunked(b"0\r\nX-T: 1\n\r\n"), [BAD]),
    ("trailer line without a colon", chunked(b"0\r\nno colon here\r\n\r\n"), [BAD]),
    ("space before a trailer colon", chunked(b"0\r\nX-T : 1\r\n\r\n"), [BAD]),
    # FOLLOW's request line would be read as a trailer line.
    ("request right after the last chunk line", chunked(b"0\r\n"), [BAD]),
]

FIELD_LINES = [
    ("obs-fold with a space", head(b"X-A: a\r\n b"), [BAD]),
    ("obs-fold with a tab", head(b"X-A: a\r\n\tb"), [BAD]),
    ("whitespace before the first field", b"GET /health HTTP/1.1\r\n Host: x\r\n\r\n", [BAD]),
    ("line without a colon", head(b"X-A a"), [BAD]),
    ("empty field name", head(b": x"), [NAME]),
    ("space before the colon", head(b"X-A : 1"), [NAME]),
    ("space before the colon of Content-Length", head(b"Content-Length : 5") + b"hello", [NAME]),
    ("space inside a name", head(b"X A: 1"), [NAME]),
    ("NUL in a name", head(b"X-\x00A: 1"), [NAME]),
    ("bare CR in a name", head(b"X-\rA: 1"), [NAME]),
    ("DEL in a name", head(b"X-\x7fA: 1"), [NAME]),
    ("non-ASCII byte in a name", head(b"X-\xe9: 1"), [NAME]),
    ("NUL in a value", head(b"X-A: a\x00b"), [VALUE]),
    ("bare CR in a value", head(b"X-A: a\rb"), [VALUE]),
    ("bare CR ending a field line", head(b"X-A: 1\rX-B: 2"), [VALUE]),
    ("DEL in a value", head(b"X-A: a\x7fb"), [VALUE]),
    ("ESC in a value", head(b"X-A: a\x1bb"), [VALUE]),
    ("control byte in the Host value", head(start=b"GET /health HTTP/1.1", host=b"a\x01b"),
     [VALUE]),
    ("tab inside a value", head(b"X-A: a\tb"), [OK, OK]),
    ("non-ASCII bytes in a value", head(b"X-A: caf\xc3\xa9 \xff"), [OK, OK]),
    ("bare LF line endings", b"GET /health HTTP/1.1\nHost: x\n\n", [OK, OK]),
    ("mixed line endings", b"GET /health HTTP/1.1\r\nHost: x\n\r\n", [OK, OK]),
    ("empty lines before the request", b"\r\n\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n", [OK, OK]),
    ("two Host fields", head(b"Host: y"), [BAD]),
    ("two equal Host fields", head(b"Host: x"), [BAD]),
    ("Host twice in one field", head(start=b"GET /health HTTP/1.1", host=b"x, y"),
     [HOST_MALFORMED]),
    ("no Host on HTTP/1.1", head(host=None, start=b"GET /health HTTP/1.1"), [HOST_MISSING]),
    ("no Host on HTTP/1.0", head(host=None, start=b"GET /health HTTP/1.0"), [OK10]),
    ("Host with a space", head(start=b"GET /health HTTP/1.1", host=b"a b"), [HOST_MALFORMED]),
    ("Host with a slash", head(start=b"GET /health HTTP/1.1", host=b"a/b"), [HOST_MALFORMED]),
    ("Host with user info", head(start=b"GET /health HTTP/1.1", host=b"u@a"), [HOST_MALFORMED]),
    ("empty Host", head(start=b"GET /health HTTP/1.1", host=b""), [OK, OK]),
    ("Host with an IPv6 literal and port", head(start=b"GET /health HTTP/1.1", host=b"[::1]:80"),
     [OK, OK]),
]

REQUEST_LINE = [
    ("version HTTP/1.10", get(b"GET /health HTTP/1.10"), [BAD]),
    ("version HTTP/01.1", get(b"GET /health HTTP/01.1"), [BAD]),
    ("version HTTP/1", get(b"GET /health HTTP/1"), [BAD]),
    ("version http/1.1", get(b"GET /health http/1.1"), [BAD]),
    ("version HTTP/1.x", get(b"GET /health HTTP/1.x"), [BAD]),
    ("space after the version", get(b"GET /health HTTP/1.1 "), [BAD]),
    ("no version", get(b"GET /health"), [BAD]),
    ("version HTTP/9.9", get(b"GET /health HTTP/9.9"), [VERSION]),
    ("version HTTP/2.0", get(b"GET /health HTTP/2.0"), [VERSION]),
    ("version HTTP/0.9", get(b"GET /health HTTP/0.9"), [VERSION]),
    ("version HTTP/1.2", get(b"GET /health HTTP/1.2"), [OK, OK]),
    ("target with a space", get(b"GET /he alth HTTP/1.1"), [BAD]),
    ("two spaces after the method", get(b"GET  /health HTTP/1.1"), [BAD]),
    ("tabs between the parts", get(b"GET\t/health\tHTTP/1.1"), [BAD]),
    ("NUL in the target", get(b"GET /hea\x00lth HTTP/1.1"), [BAD]),
    ("DEL in the target", get(b"GET /hea\x7flth HTTP/1.1"), [BAD]),
    ("control byte in the method", get(b"G\x01ET /health HTTP/1.1"), [BAD]),
    ("empty method", get(b" /health HTTP/1.1"), [BAD]),
]

# Sizes around the head limit (1 MiB, plus room for the fields).
MIB = 1 << 20
HUGE = [
    ("request line over 1 MiB",
     get(b"GET /health?" + b"a" * (MIB + 8192) + b" HTTP/1.1"), [TOO_LARGE]),
    ("request line of almost 1 MiB",
     get(b"GET /health?" + b"a" * (MIB - 64) + b" HTTP/1.1"), [OK, OK]),
]

WAIT = 10.0


class Answers:
    """What came back on one connection, cut into answers."""

    def __init__(self, raw):
        self.raw = raw
        self.items = []     # (status line, full bytes of the answer, body or None, complete)
        rest = raw
        while rest:
            end = rest.find(b"\r\n\r\n")
            if end < 0:
                self.items.append((rest.split(b"\r\n", 1)[0], rest, None, False))
                break
            head_bytes = rest[:end]
            lines = head_bytes.split(b"\r\n")
            fields = {}
            for line in lines[1:]:
                name, _, value = line.partition(b":")
                fields[name.strip().lower()] = value.strip()
            body_at = end + 4
            if b"content-length" in fields:
                n = int(fields[b"content-length"])
                whole = rest[:body_at + n]
                self.items.append((lines[0], whole, rest[body_at:body_at + n], len(whole) == body_at + n))
                rest = rest[body_at + n:]
            else:
                # Close-delimited: the rest of the stream.
                self.items.append((lines[0], rest, rest[body_at:], False))
                rest = b""

    def complete_served(self):
        """Answers with a known length that have fully arrived."""
        return sum(1 for item in self.items if item[3])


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
        """Sends request + FOLLOW; returns everything received until the
        server closed (or, where the last expected answer keeps the
        connection open, until it closed after our half-close), and whether
        it did close within WAIT seconds."""
        ends_open = expected[-1] in (OK,)
        served = sum(1 for e in expected if e in (OK, OK10))
        data = request + FOLLOW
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
            received = b""
            half_closed = False
            deadline = time.monotonic() + WAIT
            while True:
                if ends_open and not half_closed and Answers(received).complete_served() >= served:
                    # Everything expected is here: from now on only an
                    # answer too many could come.
                    s.shutdown(socket.SHUT_WR)
                    half_closed = True
                s.settimeout(max(0.05, deadline - time.monotonic()))
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    return received, False
                except ConnectionResetError:
                    self.fail("connection reset; received %r" % received[:500])
                if not chunk:
                    return received, True
                received += chunk

    def check(self, table, byte_by_byte=False):
        for name, request, expected in table:
            with self.subTest(name):
                raw, closed = self.exchange(request, expected, byte_by_byte)
                answers = Answers(raw)
                got = []
                for status, whole, body, _ in answers.items:
                    if whole in REFUSALS:
                        got.append(whole)
                    elif status in (OK, OK10) and body == b"OK":
                        got.append(status)
                    else:
                        got.append(whole)
                self.assertEqual(got, expected, "expected %s, got %r" % (describe(expected), raw[:600]))
                self.assertTrue(closed, "connection still open %ds after the last answer" % WAIT)
        self.assertTrue(self.service.alive())

    def test_content_length(self):
        self.check(CONTENT_LENGTH)

    def test_transfer_encoding(self):
        self.check(TRANSFER_ENCODING)

    def test_chunked_body(self):
        self.check(CHUNKED)

    def test_trailer_section(self):
        self.check(TRAILER_SECTION)

    def test_field_lines(self):
        self.check(FIELD_LINES)

    def test_request_line(self):
        self.check(REQUEST_LINE)

    def test_head_size_limit(self):
        self.check(HUGE)

    def test_same_outcome_one_byte_at_a_time(self):
        """However the bytes are split into reads, the outcome is the same."""
        self.check(CONTENT_LENGTH + TRANSFER_ENCODING + CHUNKED + TRAILER_SECTION + FIELD_LINES
                   + REQUEST_LINE,
                   byte_by_byte=True)


ROUNDS = 200
AT_ONCE = 64


class ConcurrentRefusalsTest(unittest.TestCase):
    """Refusals that overlap: every connection that is refused stays open
    for a short while to drain what its client still sends, and many such
    connections at once must each get their own refusal."""

    def test_many_refusals_at_once(self):
        cases = [(name, request, expected[0])
                 for name, request, expected in CONTENT_LENGTH + TRANSFER_ENCODING + CHUNKED
                 + FIELD_LINES + REQUEST_LINE
                 if expected[0] in REFUSALS]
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
