"""Starts the built service and talks raw bytes to it over loopback."""

import os
import re
import signal
import socket
import subprocess
import time
import unittest

BIN = os.environ.get("ORVANE_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "release", "orvane")

DEFAULT_TIMEOUT = 10.0

# The request table: the server's refusals byte for byte (answers.txt) and
# requests by topic with the answers they get (the other files); answers.txt
# describes the format.
REQUESTS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "requests")

# What every request of the table is sent with, to show where it ended.
FOLLOW = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"

_ESCAPES = {"r": b"\r", "n": b"\n", "t": b"\t", "\\": b"\\"}


def unescape(text):
    """The bytes a table field stands for: \\r \\n \\t \\\\ and \\xHH."""
    out = bytearray()
    i = 0
    while i < len(text):
        if text[i] != "\\":
            out += text[i].encode("ascii")
            i += 1
        elif text[i + 1] == "x":
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            out += _ESCAPES[text[i + 1]]
            i += 2
    return bytes(out)


def _table_rows(filename, fields):
    with open(os.path.join(REQUESTS_DIR, filename), encoding="ascii") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            row = line.split(" | ", fields - 1)
            if len(row) != fields:
                raise ValueError("%s:%d: expected %d fields separated by \" | \"" % (filename, number, fields))
            yield row


# Refusal name -> the exact answer.
REFUSALS = {name: unescape(answer) for name, answer in _table_rows("answers.txt", 2)}

# The answers of the table that the handlers give rather than the server.
SERVED = ("ok", "ok-http/1.0")

REQUEST_TOPICS = sorted(name[:-len(".txt")] for name in os.listdir(REQUESTS_DIR)
                        if name.endswith(".txt") and name != "answers.txt")


def request_cases(topic):
    """[(name, request bytes, [answer names])] of one topic's file."""
    cases = []
    for name, answers, request in _table_rows(topic + ".txt", 3):
        answers = answers.split()
        unknown = [a for a in answers if a not in REFUSALS and a not in SERVED]
        if unknown or not answers:
            raise ValueError("%s.txt: %s: unknown answers %r" % (topic, name, unknown))
        cases.append((name, unescape(request), answers))
    return cases


def free_port(family=socket.AF_INET6):
    """A port that nothing listens on right now (both stacks)."""
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind(("::" if family == socket.AF_INET6 else "127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    """One running service process. Use as a context manager."""

    def __init__(self, env=None, port=None, port_value=None, preexec_fn=None, stdout=None,
                 binary=BIN):
        self.binary = binary
        self.port = port if port is not None else free_port()
        full_env = {k: v for k, v in os.environ.items() if k not in ("PORT", "STORAGE_PATHS")}
        full_env["PORT"] = str(self.port) if port_value is None else port_value
        full_env.update(env or {})
        self.env = full_env
        self.preexec_fn = preexec_fn
        self.stdout = stdout
        self.proc = None
        self.startup_line = None

    def __enter__(self):
        self.proc = subprocess.Popen(
            [self.binary], env=self.env, stdout=subprocess.PIPE if self.stdout is None else self.stdout,
            stderr=subprocess.PIPE, preexec_fn=self.preexec_fn)
        if self.stdout is None:
            self.startup_line = self.proc.stdout.readline()
        self.wait_listening()
        return self

    def wait_listening(self, deadline=DEFAULT_TIMEOUT):
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise RuntimeError("service exited: %r" % self.proc.stderr.read())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("service did not listen on %d" % self.port)

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=DEFAULT_TIMEOUT)
        if self.proc:
            for stream in (self.proc.stdout, self.proc.stderr):
                if stream:
                    stream.close()

    def connect(self, host="127.0.0.1", timeout=DEFAULT_TIMEOUT):
        s = socket.create_connection((host, self.port), timeout=timeout)
        return s

    def exchange(self, raw, host="127.0.0.1", timeout=DEFAULT_TIMEOUT):
        """Sends raw bytes, half-closes, and returns everything the server
        sends until it closes the connection."""
        with self.connect(host, timeout) as s:
            s.sendall(raw)
            s.shutdown(socket.SHUT_WR)
            return read_all(s)


IPPROTO_MPTCP = getattr(socket, "IPPROTO_MPTCP", 262)


def mptcp_enabled():
    """Whether the kernel offers Multipath TCP."""
    try:
        with open("/proc/sys/net/mptcp/enabled") as f:
            return f.read().strip() == "1"
    except OSError:
        return False


def ipv6_loopback():
    """Whether ::1 is usable here."""
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def read_all(s):
    chunks = []
    while True:
        try:
            data = s.recv(65536)
        except ConnectionResetError:
            break
        if not data:
            break
        chunks.append(data)
    return b"".join(chunks)


def read_health_answer(sock):
    """Reads one answer to GET /health, up to its body "OK"; fails if the
    connection closes first."""
    answer = b""
    while not answer.endswith(b"\r\n\r\nOK"):
        data = sock.recv(4096)
        if not data:
            raise AssertionError("closed after %r" % answer)
        answer += data
    return answer


DATE = re.compile(rb"\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d "
                  rb"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT\r\n")


def undated(raw):
    """The answer bytes with every Date value replaced by <date>, after
    checking that it is an IMF-fixdate."""
    return DATE.sub(b"\r\nDate: <date>\r\n", raw)


class Reader:
    """Reads answers one at a time from a connection, keeping what arrives
    beyond the current one (unlike read_response, which reads one answer and
    drops the rest); `prefix` is what was already read of the first. Each
    answer comes back as the exact bytes of the wire, dates replaced, and as
    (status line, headers, decoded body)."""

    def __init__(self, sock, prefix=b""):
        self.sock = sock
        self.buf = prefix

    def _more(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed; have %r" % self.buf[:200])
        self.buf += data

    def _take(self, n):
        while len(self.buf) < n:
            self._more()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _line(self):
        while b"\r\n" not in self.buf:
            self._more()
        line, _, self.buf = self.buf.partition(b"\r\n")
        return line + b"\r\n"

    def answer(self, head_request=False):
        while b"\r\n\r\n" not in self.buf:
            self._more()
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        headers = [tuple(part.strip() for part in line.split(b":", 1)) for line in lines[1:]]
        names = {name.lower(): value for name, value in headers}
        raw = head + b"\r\n\r\n"
        body = b""
        if head_request:
            pass
        elif b"content-length" in names:
            body = self._take(int(names[b"content-length"]))
            raw += body
        elif names.get(b"transfer-encoding") == b"chunked":
            while True:
                size_line = self._line()
                size = int(size_line[:-2], 16)
                data = self._take(size + 2)
                self.assert_crlf(data[size:])
                raw += size_line + data
                body += data[:size]
                if size == 0:
                    break
        else:
            body = self.rest()
            raw += body
        return undated(raw), (lines[0], headers, body)

    @staticmethod
    def assert_crlf(data):
        if data != b"\r\n":
            raise AssertionError("chunk not followed by CR LF: %r" % data)

    def rest(self):
        """Everything until the server closes the connection."""
        out, self.buf = self.buf + read_all(self.sock), b""
        return out

    def closed(self):
        """True when the server closes the connection with nothing more."""
        if self.buf:
            return False
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True


def read_response(s, head_only=False):
    """Reads exactly one answer from a socket: returns (status line, headers
    as a list of (name, value), body). Understands Content-Length, chunked
    and close-delimited bodies."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        data = s.recv(65536)
        if not data:
            raise EOFError("connection closed before a full head: %r" % buf)
        buf += data
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = lines[0]
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers.append((name.decode("latin-1"), value.strip().decode("latin-1")))
    hmap = {k.lower(): v for k, v in headers}
    if head_only:
        return status, headers, rest
    if "content-length" in hmap:
        n = int(hmap["content-length"])
        while len(rest) < n:
            data = s.recv(65536)
            if not data:
                raise EOFError("short body")
            rest += data
        return status, headers, rest[:n]
    if hmap.get("transfer-encoding") == "chunked":
        body = b""
        while True:
            while b"\r\n" not in rest:
                rest += s.recv(65536)
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line, 16)
            while len(rest) < size + 2:
                rest += s.recv(65536)
            body += rest[:size]
            rest = rest[size + 2:]
            if size == 0:
                return status, headers, body
    return status, headers, rest + read_all(s)


def split_answer(raw):
    """Splits one complete answer's bytes into (status line, headers list,
    body)."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers.append((name.decode("latin-1"), value.strip().decode("latin-1")))
    return lines[0], headers, body


def header_names(headers):
    return [name for name, _ in headers]


def header(headers, name):
    values = [v for k, v in headers if k.lower() == name.lower()]
    return values[0] if values else None


class ServiceCase(unittest.TestCase):
    """A test case with one service process shared by its tests, started
    with `service_env` added to the environment."""

    service_env = {"STORAGE_PATHS": "/proc"}

    @classmethod
    def setUpClass(cls):
        cls.svc = Service(env=cls.service_env).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
