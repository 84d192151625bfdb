"""What the black-box and reliability suites share: the one way to start the
built service, the one reader of its answers, the checks of an answer's
form, and the request table."""

import email.utils
import fcntl
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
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


GET_HEALTH = FOLLOW
GET_STORAGE = b"GET /storage HTTP/1.1\r\nHost: x\r\n\r\n"


def free_port(family=socket.AF_INET6):
    """A port that nothing listens on right now (both stacks). Suites run side
    by side, so another process may take it before the caller binds it:
    callers that start the service check that it listens there itself."""
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind(("::" if family == socket.AF_INET6 else "127.0.0.1", 0))
        return s.getsockname()[1]


def listening_ports(pid):
    """TCP ports on which the process holds a listening socket."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    try:
        fds = os.listdir(fd_dir)
    except FileNotFoundError:  # the process has just ended
        return set()
    for fd in fds:
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


# What full_pipe() fills a pipe with.
FILLER = b"#"


def full_pipe():
    """(read end, write end) of a pipe filled to the brim. The write end is
    left blocking, as a shell or supervisor hands it over: the pipe's flags
    belong to the description that the service's descriptor 2 shares."""
    read_end, write_end = os.pipe()
    flags = fcntl.fcntl(write_end, fcntl.F_GETFL)
    fcntl.fcntl(write_end, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    try:
        while True:
            os.write(write_end, FILLER * 4096)
    except BlockingIOError:
        pass
    while True:  # the last few bytes a page would not take
        try:
            os.write(write_end, FILLER)
        except BlockingIOError:
            break
    fcntl.fcntl(write_end, fcntl.F_SETFL, flags)
    return read_end, write_end


# ---------------------------------------------------------------- starting it

def raise_nofile(want):
    """Raises this process's soft open-file limit towards want (never above
    the hard limit); returns the soft limit now in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = want if hard == resource.RLIM_INFINITY else min(want, hard)
    if target > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def service_env(port_value, env=None):
    """The environment of this process with PORT set to port_value (left out
    when None), STORAGE_PATHS left out, and env added."""
    full = {k: v for k, v in os.environ.items() if k not in ("PORT", "STORAGE_PATHS")}
    if port_value is not None:
        full["PORT"] = port_value
    full.update(env or {})
    return full


def launch(port_value, env=None, stdout=subprocess.PIPE, stderr=subprocess.PIPE, nofile=None,
           preexec_fn=None, binary=None):
    """Starts the binary with PORT=port_value (unset when None) and env added,
    as an interactive shell would: with the default actions of SIGINT,
    SIGTERM and SIGHUP (a runner started in the background may hand its
    children ignored ones). nofile raises the soft open-file limit (never
    above the hard one); preexec_fn runs last in the child. Returns the
    Popen; waits for nothing."""
    def prepare():
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_DFL)
        if nofile:
            raise_nofile(nofile)
        if preexec_fn:
            preexec_fn()
    return subprocess.Popen([binary or BIN], env=service_env(port_value, env), stdin=subprocess.DEVNULL,
                            stdout=stdout, stderr=stderr, preexec_fn=prepare)


class Service:
    """One running service on a free port, started by launch() and ready once
    it answers GET /health (the socket listens before the event loop and its
    threads run, and some suites take thread counts as their baseline). Its
    standard error goes to a file, so a flood of log lines can never fill a
    pipe and block it; stderr_text() shows what it wrote. By default it
    listens on every address, as it does unless told otherwise; host
    restricts it to one. Use as a context manager."""

    # Starts on a port that another suite took meanwhile are retried this
    # many times on a new one.
    ATTEMPTS = 5

    def __init__(self, env=None, host=None, nofile=None, preexec_fn=None, binary=None):
        self.port = None
        self.host = host
        self.env = env
        self.nofile = nofile
        self.preexec_fn = preexec_fn
        self.binary = binary
        self.proc = None
        self.stderr = None
        self._stderr_text = ""
        self._reported_end = False

    def __enter__(self):
        for _ in range(self.ATTEMPTS):
            if self._start():
                return self
        raise RuntimeError("every port tried was taken: %r" % self.stderr_text())

    def _start(self):
        """Starts the process on a free port and waits until it answers
        there itself: an answer alone may come from another suite's service
        that took the same port. False when the port turned out taken."""
        self.stop()
        self.port = free_port()
        self._reported_end = False
        self.stderr = tempfile.TemporaryFile()
        port_value = "%s:%d" % (self.host, self.port) if self.host else str(self.port)
        self.proc = launch(port_value, self.env, stdout=subprocess.DEVNULL, stderr=self.stderr,
                           nofile=self.nofile, preexec_fn=self.preexec_fn, binary=self.binary)
        end = time.monotonic() + DEFAULT_TIMEOUT
        while True:
            if self.proc.poll() is not None:
                if "address already in use" in self.stderr_text():
                    return False
                raise RuntimeError("service exited with %s: %r" % (self.proc.returncode, self.stderr_text()))
            if self.port in listening_ports(self.proc.pid):
                try:
                    with socket.create_connection((self.host or "127.0.0.1", self.port),
                                                  timeout=DEFAULT_TIMEOUT) as s:
                        s.sendall(GET_HEALTH)
                        if s.recv(4096).startswith(b"HTTP/1.1 200"):
                            return True
                except OSError:
                    pass
            if time.monotonic() > end:
                self.stop()
                raise RuntimeError("service did not answer on %d" % self.port)
            time.sleep(0.02)

    def __exit__(self, *exc):
        self.stop()

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def stop(self, timeout=DEFAULT_TIMEOUT):
        """Kills the service; returns False when it could not be reaped."""
        if self.proc is None:
            return True
        if self.proc.poll() is not None and not self._reported_end:
            # Ended before being stopped: what it said goes with the test's
            # output, in case that is not what the test meant.
            self._reported_end = True
            sys.stderr.write("service pid %d on port %d had ended with status %s; its stderr: %r\n"
                             % (self.proc.pid, self.port, self.proc.returncode, self.stderr_text()[-2000:]))
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                return False
        self.stderr_text()
        if self.stderr is not None:
            self.stderr.close()
            self.stderr = None
        return True

    def stderr_text(self):
        """What the service wrote to standard error so far (kept after stop())."""
        if self.stderr is not None:
            # pread, not seek and read: the service writes through the same
            # file offset, and a seek back to the start would make its next
            # line overwrite the first.
            fd, chunks, offset = self.stderr.fileno(), [], 0
            while chunk := os.pread(fd, 65536, offset):
                chunks.append(chunk)
                offset += len(chunk)
            self._stderr_text = b"".join(chunks).decode("utf-8", "replace")
        return self._stderr_text

    def connect(self, host=None, timeout=DEFAULT_TIMEOUT):
        return socket.create_connection((host or self.host or "127.0.0.1", self.port), timeout=timeout)

    def exchange(self, raw, host=None, timeout=DEFAULT_TIMEOUT):
        """Sends raw bytes, half-closes, and returns everything the server
        sends until it closes the connection."""
        with self.connect(host, timeout) as s:
            s.sendall(raw)
            s.shutdown(socket.SHUT_WR)
            return read_all(s)

    def get(self, raw=GET_HEALTH, timeout=DEFAULT_TIMEOUT):
        """One request on a new connection; returns (status, headers, body)."""
        with self.connect(timeout=timeout) as s:
            s.sendall(raw)
            return read_response(s)

    # What /proc says about the process.
    def status_field(self, name):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
        raise KeyError(name)

    def threads(self):
        return self.status_field("Threads")

    def rss_kib(self):
        return self.status_field("VmRSS")

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def voluntary_switches(self):
        """Times the service's threads have gone to sleep so far, summed over
        the threads it has now."""
        total = 0
        for tid in os.listdir("/proc/%d/task" % self.pid):
            try:
                with open("/proc/%d/task/%s/status" % (self.pid, tid)) as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches:"):
                            total += int(line.split()[1])
            except FileNotFoundError:
                pass  # the thread left while we looked
        return total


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


def read_all(s, reset_ok=True):
    """Everything until the peer closes; a reset ends it too unless reset_ok
    is False, when it raises ConnectionResetError."""
    chunks = []
    while True:
        try:
            data = s.recv(65536)
        except ConnectionResetError:
            if reset_ok:
                break
            raise
        if not data:
            break
        chunks.append(data)
    return b"".join(chunks)


# ---------------------------------------------------------------- reading answers

DATE = re.compile(rb"\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d "
                  rb"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT\r\n")


def undated(raw):
    """The answer bytes with every Date value replaced by <date>, after
    checking that it is an IMF-fixdate."""
    return DATE.sub(b"\r\nDate: <date>\r\n", raw)


class Reader:
    """Reads answers one at a time from a connection, keeping what arrives
    beyond the current one; `prefix` is what was already read of the first. Each
    answer comes back as the exact bytes of the wire, dates replaced, and as
    (status line, headers, decoded body). A connection reset counts as the
    server's close unless reset_ok is False, when it raises
    ConnectionResetError wherever it comes."""

    def __init__(self, sock, prefix=b"", reset_ok=True):
        self.sock = sock
        self.buf = prefix
        self.reset_ok = reset_ok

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
        out, self.buf = self.buf + read_all(self.sock, self.reset_ok), b""
        return out

    def closed(self):
        """True when the server closes the connection with nothing more;
        what arrives instead is kept for the next answer."""
        if self.buf:
            return False
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            if self.reset_ok:
                return True
            raise
        self.buf += data
        return not data


def read_response(sock):
    """Reads exactly one answer: (status line, [(name, value)] as text, body),
    the body decoded from its framing."""
    _, (status, headers, body) = Reader(sock).answer()
    return status, [(name.decode("latin-1"), value.decode("latin-1")) for name, value in headers], body


# ---------------------------------------------------------------- checking answers

CORS = [
    ("Access-Control-Allow-Origin", "*"),
    ("Access-Control-Allow-Methods", "GET, OPTIONS"),
    ("Access-Control-Allow-Headers", "*"),
]
CORS_NAMES = {name.lower() for name, _ in CORS}

IMF_FIXDATE = re.compile(
    r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d "
    r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT")

HEADER_LINE = re.compile(rb"([!#$%&'*+.^_`|~0-9A-Za-z-]+): (\S(?:[^\r\n]*\S)?)")

OK_HEADERS = [("Content-Type", "text/plain; charset=utf-8"), ("Content-Length", "2")]


def request(method, target, version="HTTP/1.1", headers=(("Host", "orvane.test"),), body=b""):
    head = "%s %s %s\r\n" % (method, target, version)
    head += "".join("%s: %s\r\n" % h for h in headers)
    return head.encode("latin-1") + b"\r\n" + body


def parse_answer(raw):
    """Splits one answer into (status line, [(name, value)], body), insisting
    on CRLF line ends and "Name: value" header lines with exactly one blank."""
    head, sep, body = raw.partition(b"\r\n\r\n")
    if not sep:
        raise AssertionError("no complete head in %r" % raw)
    lines = head.split(b"\r\n")
    headers = []
    for line in lines[1:]:
        m = HEADER_LINE.fullmatch(line)
        if not m:
            raise AssertionError("malformed header line %r in %r" % (line, raw))
        headers.append((m.group(1).decode("latin-1"), m.group(2).decode("latin-1")))
    return lines[0].decode("latin-1"), headers, body


def check_answer(test, raw, status, headers, body, cors=True):
    """Asserts one complete answer: the status line, exactly the given header
    lines plus "Date" (whose position is free) and, when cors is set, the three
    cross-origin headers in their order, and the body. Returns the Date value."""
    got_status, got_headers, got_body = parse_answer(raw)
    test.assertEqual(got_status, status, raw)
    dates = [v for k, v in got_headers if k == "Date"]
    test.assertEqual(len(dates), 1, "exactly one Date header in %r" % raw)
    test.assertRegex(dates[0], "^%s$" % IMF_FIXDATE.pattern)
    # A weekday that does not fit the date passes the regex; the round trip catches it.
    test.assertEqual(
        email.utils.format_datetime(email.utils.parsedate_to_datetime(dates[0]), usegmt=True),
        dates[0])
    rest = [h for h in got_headers if h[0] != "Date"]
    expected = list(headers) + (CORS if cors else [])
    test.assertCountEqual(rest, expected, raw)
    if cors:
        test.assertEqual([h for h in rest if h[0].lower() in CORS_NAMES], CORS, raw)
    test.assertEqual(got_body, body, raw)
    return dates[0]


def assert_no_cors(test, raw):
    _, headers, _ = parse_answer(raw)
    test.assertEqual([h for h in headers if h[0].lower() in CORS_NAMES], [], raw)
