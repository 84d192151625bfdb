"""What a client meets of the HTTP server itself, over raw sockets: its own
refusals, its own answers, persistent connections and pipelining, request
bodies it discards, and how answers are framed."""

import socket
import struct
import sys
import threading
import time
import unittest

from harness import (BIN, DEFAULT_TIMEOUT, IPPROTO_MPTCP, REFUSALS, Reader, Service, ipv6_loopback,
                     mptcp_enabled, read_all, undated)

CORS = (b"Access-Control-Allow-Origin: *\r\n"
        b"Access-Control-Allow-Methods: GET, OPTIONS\r\n"
        b"Access-Control-Allow-Headers: *\r\n")

HEALTH = b"HTTP/1.1 200 OK\r\n" + CORS + (b"Content-Type: text/plain; charset=utf-8\r\n"
                                          b"Date: <date>\r\nContent-Length: 2\r\n\r\nOK")
NOT_FOUND = b"HTTP/1.1 404 Not Found\r\n" + CORS + (
    b"Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
    b"Date: <date>\r\nContent-Length: 19\r\n\r\n404 page not found\n")

# The server's refusals; the request table (tests/requests) holds the requests
# that get each of them, sent by the reliability suite's smuggling tests.
BAD_HEADER_NAME = REFUSALS["invalid-header-name"]
MISSING_HOST = REFUSALS["missing-host"]
TOO_LARGE = REFUSALS["header-too-large"]


def get(target, version="HTTP/1.1", headers=b"Host: orvane.test\r\n", method="GET"):
    return b"%s %s %s\r\n%s\r\n" % (method.encode(), target.encode(), version.encode(), headers)


def send_in_background(sock, data):
    """Sends while the caller reads, so neither side waits on a full buffer;
    a server that closes early simply ends the sending."""
    def run():
        try:
            sock.sendall(data)
        except OSError:
            pass
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


class ConductTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service(env={"STORAGE_PATHS": "/proc"}).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def connect(self):
        sock = self.svc.connect()
        self.addCleanup(sock.close)
        return sock, Reader(sock)

    def exchange(self, raw):
        return undated(self.svc.exchange(raw))

    def assert_open(self, sock, reader):
        """The connection still serves: one more request is answered."""
        sock.sendall(get("/health"))
        self.assertEqual(reader.answer()[0], HEALTH)

    def assertServiceAlive(self):
        self.assertIsNone(self.svc.proc.poll())
        self.assertEqual(self.exchange(get("/health", headers=b"Host: a\r\nConnection: close\r\n")),
                         HEALTH.replace(b"Content-Length: 2\r\n",
                                        b"Content-Length: 2\r\nConnection: close\r\n"))


class RefusalTest(ConductTest):
    def test_client_that_leaves_before_the_request_is_complete_gets_nothing(self):
        for partial in (b"GET /health HTTP/1.1\r\nHost: a\r\n",
                        b"POST /health HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nhello",
                        b"POST /health HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"):
            with self.subTest(partial=partial):
                self.assertEqual(self.svc.exchange(partial), b"")

    def test_equal_lengths_are_one_length(self):
        raw = self.exchange(b"POST /health HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n"
                            b"Content-Length: 2\r\n\r\nhi" + get("/health"))
        self.assertEqual(raw, HEALTH + HEALTH)

    def test_refusal_closes_without_the_client_closing(self):
        # The client does not half-close: the server ends the connection
        # itself, after the whole answer.
        sock, reader = self.connect()
        sock.sendall(get("/health") + b"GET / HTTP/1.1\r\nX : y\r\n\r\n" + get("/health"))
        self.assertEqual(reader.answer()[0], HEALTH)
        self.assertEqual(reader.rest(), BAD_HEADER_NAME)

    def test_multi_megabyte_header_block_gets_431(self):
        request = (b"GET /health HTTP/1.1\r\nHost: a\r\nX-Big: " + b"b" * (3 << 20) +
                   b"\r\n\r\n")
        sock, _ = self.connect()
        send_in_background(sock, request)
        self.assertEqual(read_all(sock), TOO_LARGE)
        self.assertServiceAlive()

    def test_many_header_lines_beyond_the_limit_get_431(self):
        line = b"X-Line: " + b"v" * 90 + b"\r\n"
        request = b"GET /health HTTP/1.1\r\nHost: a\r\n" + line * 12000 + b"\r\n"
        sock, _ = self.connect()
        send_in_background(sock, request)
        self.assertEqual(read_all(sock), TOO_LARGE)

    def test_header_block_limit_holds_to_the_byte(self):
        # 1 MiB plus a fixed 4 KiB margin, the closing empty line included.
        limit = (1 << 20) + 4096
        start = b"GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\nX-Big: "
        for size, served in ((limit, True), (limit + 1, False)):
            with self.subTest(size=size):
                request = start + b"b" * (size - len(start) - 4) + b"\r\n\r\n"
                sock, reader = self.connect()
                send_in_background(sock, request)
                if served:
                    raw, (status, _, body) = reader.answer()
                    self.assertEqual((status, body), (b"HTTP/1.1 200 OK", b"OK"))
                    self.assertTrue(reader.closed())
                else:
                    self.assertEqual(read_all(sock), TOO_LARGE)


class ServerAnswerTest(ConductTest):
    OPTIONS_STAR = b"HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"

    def test_options_asterisk_is_answered_by_the_server(self):
        sock, reader = self.connect()
        for headers in (b"Host: a\r\n", b"Host: a\r\nOrigin: http://x.test\r\n"
                        b"Access-Control-Request-Method: PUT\r\n"):
            sock.sendall(get("*", method="OPTIONS", headers=headers))
            self.assertEqual(reader.answer()[0], self.OPTIONS_STAR)
        self.assert_open(sock, reader)

    def test_options_asterisk_over_http10_closes(self):
        self.assertEqual(self.exchange(get("*", "HTTP/1.0", b"", "OPTIONS")),
                         b"HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n")

    def test_options_asterisk_body_of_up_to_4096_bytes_keeps_the_connection(self):
        # A body of up to 4096 bytes is read and discarded in full, and the
        # request behind it is answered on the same connection; one byte
        # more closes the connection after the answer. The body looks like
        # requests: none of it may be taken for one.
        for size, kept in ((4095, True), (4096, True), (4097, False)):
            with self.subTest(size=size):
                sock, reader = self.connect()
                body = (get("/nope") * (size // 30 + 1))[:size]
                sock.sendall(b"OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % size +
                             body + get("/health"))
                if kept:
                    self.assertEqual(reader.answer()[0], self.OPTIONS_STAR)
                    self.assertEqual(reader.answer()[0], HEALTH)
                    self.assert_open(sock, reader)
                else:
                    self.assertEqual(reader.answer()[0], self.OPTIONS_STAR.replace(
                        b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"))
                    self.assertTrue(reader.closed())

    def test_http2_preface_gets_an_http11_400_and_the_connection_closes(self):
        preface = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
        settings = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
        expected = (b"HTTP/1.1 400 Bad Request\r\n" + CORS +
                    b"Date: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        for name, data in (("preface", preface), ("preface and settings", preface + settings)):
            with self.subTest(name):
                sock, _ = self.connect()
                sock.sendall(data)
                self.assertEqual(undated(read_all(sock)), expected)

    def test_host_is_required_from_http11_on(self):
        self.assertEqual(self.svc.exchange(b"GET /health HTTP/1.1\r\n\r\n"),
                         MISSING_HOST)
        self.assertEqual(self.exchange(b"GET /health HTTP/1.0\r\n\r\n"),
                         HEALTH.replace(b"HTTP/1.1", b"HTTP/1.0"))

    def test_leading_empty_lines_and_bare_line_feeds(self):
        sock, reader = self.connect()
        sock.sendall(b"\r\n\n\r\nGET /health HTTP/1.1\nHost: a\n\n")
        self.assertEqual(reader.answer()[0], HEALTH)
        self.assert_open(sock, reader)


class PersistenceTest(ConductTest):
    def test_many_requests_on_one_connection(self):
        sock, reader = self.connect()
        for i in range(200):
            target, expected = ("/health", HEALTH) if i % 2 == 0 else ("/nope", NOT_FOUND)
            sock.sendall(get(target))
            self.assertEqual(reader.answer()[0], expected, i)

    def test_sixteen_pipelined_requests_are_answered_in_order(self):
        # Redirects name their request's path, so the order shows.
        requests = []
        expected = []
        for i in range(16):
            if i % 3 == 0:
                requests.append(get("/health"))
                expected.append(HEALTH)
            else:
                location = b"/p%d" % i
                requests.append(get("/x/..%s" % location.decode()))
                body = b'<a href="' + location + b'">Temporary Redirect</a>.\n\n'
                expected.append(
                    b"HTTP/1.1 307 Temporary Redirect\r\n" + CORS + b"Location: " + location +
                    b"\r\nContent-Type: text/html; charset=utf-8\r\nDate: <date>\r\n"
                    b"Content-Length: %d\r\n\r\n" % len(body) + body)
        sock, reader = self.connect()
        sock.sendall(b"".join(requests))
        for i, want in enumerate(expected):
            self.assertEqual(reader.answer()[0], want, i)
        self.assert_open(sock, reader)

    def test_http11_connection_close(self):
        sock, reader = self.connect()
        sock.sendall(get("/health", headers=b"Host: a\r\nConnection: close\r\n") + get("/health"))
        self.assertEqual(reader.answer()[0], HEALTH.replace(
            b"Content-Length: 2\r\n", b"Content-Length: 2\r\nConnection: close\r\n"))
        self.assertTrue(reader.closed())

    def test_http10_without_keep_alive_closes(self):
        sock, reader = self.connect()
        sock.sendall(get("/health", "HTTP/1.0", b"") + get("/health", "HTTP/1.0", b""))
        self.assertEqual(reader.answer()[0], HEALTH.replace(b"HTTP/1.1", b"HTTP/1.0"))
        self.assertTrue(reader.closed())

    def test_http10_keep_alive(self):
        keep = HEALTH.replace(b"HTTP/1.1", b"HTTP/1.0").replace(
            b"Content-Length: 2\r\n", b"Content-Length: 2\r\nConnection: keep-alive\r\n")
        sock, reader = self.connect()
        for headers in (b"Connection: keep-alive\r\n", b"Connection: Keep-Alive\r\n",
                        b"Host: a\r\nConnection: keep-alive\r\n"):
            sock.sendall(get("/health", "HTTP/1.0", headers))
            self.assertEqual(reader.answer()[0], keep)
        # Asking for keep-alive and close at once closes.
        sock.sendall(get("/health", "HTTP/1.0", b"Connection: keep-alive, close\r\n"))
        self.assertEqual(reader.answer()[0], HEALTH.replace(b"HTTP/1.1", b"HTTP/1.0"))
        self.assertTrue(reader.closed())


    def test_client_closing_its_side_is_answered_then_closed(self):
        # A kept-alive connection whose client sends more and closes its
        # side: the end of the stream may arrive together with the data,
        # before the service reads, or on its own later. Either way every
        # request is answered and the service then closes. Plain TCP,
        # IPv6 and Multipath clients, whose connections learn what is left
        # to read in different ways.
        clients = [("IPv4", socket.AF_INET, "127.0.0.1", 0)]
        if ipv6_loopback():
            clients.append(("IPv6", socket.AF_INET6, "::1", 0))
        if mptcp_enabled():
            clients.append(("Multipath", socket.AF_INET, "127.0.0.1", IPPROTO_MPTCP))
        endings = [
            ("request and end together", [get("/health")], False),
            ("two pipelined requests and end together", [get("/health"), get("/health")], False),
            ("end after the answer", [get("/health")], True),
        ]
        for name, family, host, proto in clients:
            for ending, requests, later in endings:
                with self.subTest(client=name, ending=ending):
                    sock = socket.socket(family, socket.SOCK_STREAM, proto)
                    self.addCleanup(sock.close)
                    sock.settimeout(DEFAULT_TIMEOUT)
                    sock.connect((host, self.svc.port))
                    reader = Reader(sock)
                    sock.sendall(get("/health"))
                    self.assertEqual(reader.answer()[0], HEALTH)
                    sock.sendall(b"".join(requests))
                    if not later:
                        sock.shutdown(socket.SHUT_WR)
                    for _ in requests:
                        self.assertEqual(reader.answer()[0], HEALTH)
                    if later:
                        sock.shutdown(socket.SHUT_WR)
                    self.assertTrue(reader.closed())


class BodyDiscardTest(ConductTest):
    def post(self, body_headers, body=b""):
        return b"POST /health HTTP/1.1\r\nHost: a\r\n" + body_headers + b"\r\n" + body

    def test_bodies_below_256kib_are_discarded_and_the_connection_kept(self):
        for size in (1, 65536, 262143):
            with self.subTest(size=size):
                sock, reader = self.connect()
                # The body looks like requests: none of it may be taken for one.
                body = (get("/nope") * (size // 30 + 1))[:size]
                send_in_background(sock, self.post(b"Content-Length: %d\r\n" % size, body))
                self.assertEqual(reader.answer()[0], HEALTH)
                self.assert_open(sock, reader)

    def test_declared_length_of_256kib_is_answered_at_once_and_closes(self):
        for size in (262144, 1 << 40):
            with self.subTest(size=size):
                sock, reader = self.connect()
                # Only the head is sent: the answer must not wait for the body.
                sock.sendall(self.post(b"Content-Length: %d\r\n" % size))
                self.assertEqual(reader.answer()[0], HEALTH.replace(
                    b"Content-Length: 2\r\n", b"Content-Length: 2\r\nConnection: close\r\n"))
                self.assertTrue(reader.closed())

    def test_chunked_body_is_discarded_up_to_256kib(self):
        chunk = b"4000\r\n" + b"c" * 0x4000 + b"\r\n"
        small = chunk * 4 + b"0\r\nX-Trailer: t\r\n\r\n"
        sock, reader = self.connect()
        sock.sendall(self.post(b"Transfer-Encoding: chunked\r\n", small))
        self.assertEqual(reader.answer()[0], HEALTH)
        self.assert_open(sock, reader)

        large = chunk * 20 + b"0\r\n\r\n"
        sock, reader = self.connect()
        send_in_background(sock, self.post(b"Transfer-Encoding: chunked\r\n", large) + get("/nope"))
        self.assertEqual(reader.answer()[0], HEALTH.replace(
            b"Content-Length: 2\r\n", b"Content-Length: 2\r\nConnection: close\r\n"))
        self.assertTrue(reader.closed())

    def test_expect_continue_is_answered_at_once(self):
        sock, reader = self.connect()
        sock.sendall(self.post(b"Expect: 100-continue\r\nContent-Length: 5\r\n"))
        self.assertEqual(reader.answer()[0], HEALTH.replace(
            b"Content-Length: 2\r\n", b"Content-Length: 2\r\nConnection: close\r\n"))
        self.assertTrue(reader.closed())


class ClientGoneTest(ConductTest):
    def test_client_that_resets_while_answers_are_written(self):
        # Far more answer bytes than the socket buffers hold, never read; the
        # reset breaks the server's writes, which must not end the process.
        for _ in range(3):
            sock = self.svc.connect()
            send_in_background(sock, get("/health") * 20000)
            self.assertEqual(Reader(sock).answer()[0], HEALTH)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
        self.assertServiceAlive()


def thread_sanitized():
    with open(BIN, "rb") as f:
        return b"__tsan_init" in f.read()


class IdleTest(ConductTest):
    def test_idle_service_sleeps(self):
        # Every thread of a service that serves nothing must sleep: one that
        # runs on every node of a fleet may not wake itself hundreds of times
        # a second. Served first, so the threads that start on demand are up.
        self.assertEqual(self.exchange(get("/storage", headers=b"Host: a\r\nConnection: close\r\n"))[:15],
                         b"HTTP/1.1 200 OK")
        self.assertServiceAlive()
        time.sleep(0.5)
        before = self.svc.voluntary_switches()
        time.sleep(2)
        woken = self.svc.voluntary_switches() - before
        sys.stderr.write("idle service: %d voluntary context switches in 2 s\n" % woken)
        # The ticking watchdog alone woke about 400 times in 2 s. A
        # ThreadSanitizer build's runtime has a thread of its own that wakes
        # ten times a second.
        self.assertLess(woken, 50 if thread_sanitized() else 20)


def missing_path(length):
    """A path of exactly `length` bytes that does not exist, in components
    short enough that its error is always "no such file or directory"."""
    path = "/orvane-conduct-missing"
    while len(path) < length:
        path += "/" + "x" * min(99, length - len(path) - 1)
    return path[:length]


class FramingTest(unittest.TestCase):
    """Framing by the size of the report, which grows by one byte with each
    byte of a missing path's name."""

    @classmethod
    def setUpClass(cls):
        with Service(env={"STORAGE_PATHS": missing_path(100)}) as svc:
            raw = svc.exchange(get("/storage", headers=b"Host: a\r\nConnection: close\r\n"))
        body = raw.partition(b"\r\n\r\n")[2]
        cls.overhead = len(body) - 100

    def service(self, body_size):
        svc = Service(env={"STORAGE_PATHS": missing_path(body_size - self.overhead)}).__enter__()
        self.addCleanup(svc.stop)
        return svc

    def test_report_of_2048_bytes_carries_its_length(self):
        svc = self.service(2048)
        sock = svc.connect()
        self.addCleanup(sock.close)
        reader = Reader(sock)
        sock.sendall(get("/storage"))
        raw, (_, headers, body) = reader.answer()
        self.assertEqual(len(body), 2048)
        self.assertIn((b"Content-Length", b"2048"), headers)
        self.assertNotIn(b"Transfer-Encoding", [name for name, _ in headers])
        # HEAD gets the same head without the body, and the connection goes on.
        sock.sendall(get("/storage", method="HEAD") + get("/health"))
        self.assertEqual(reader.answer(head_request=True)[0], raw[:-len(body)])
        self.assertEqual(reader.answer()[0], HEALTH)
        # HTTP/1.0 too: the length, and the connection kept when asked.
        raw10 = undated(svc.exchange(get("/storage", "HTTP/1.0", b"Connection: keep-alive\r\n")))
        self.assertEqual(raw10, raw.replace(b"HTTP/1.1", b"HTTP/1.0", 1).replace(
            b"Content-Length: 2048\r\n", b"Content-Length: 2048\r\nConnection: keep-alive\r\n"))

    def test_report_of_2049_bytes_is_chunked_to_http11(self):
        svc = self.service(2049)
        sock = svc.connect()
        self.addCleanup(sock.close)
        reader = Reader(sock)
        sock.sendall(get("/storage"))
        raw, (status, headers, body) = reader.answer()
        self.assertEqual(status, b"HTTP/1.1 200 OK")
        self.assertEqual(len(body), 2049)
        head = raw[:raw.index(b"\r\n\r\n") + 4]
        self.assertEqual(head, b"HTTP/1.1 200 OK\r\n" + CORS + b"Content-Type: application/json\r\n"
                         b"Date: <date>\r\nTransfer-Encoding: chunked\r\n\r\n")
        # The handler writes the report at once: one chunk, then the last.
        self.assertEqual(raw[len(head):], b"801\r\n" + body + b"\r\n0\r\n\r\n")
        # HEAD: the same head, no chunk at all, and the connection goes on.
        sock.sendall(get("/storage", method="HEAD") + get("/health"))
        self.assertEqual(reader.answer(head_request=True)[0], head)
        self.assertEqual(reader.answer()[0], HEALTH)

        # HTTP/1.0: no length, no coding; the close ends the body, even when
        # the client asked to keep the connection.
        for headers in (b"", b"Connection: keep-alive\r\n"):
            with self.subTest(headers=headers):
                raw10 = undated(svc.exchange(get("/storage", "HTTP/1.0", headers)))
                self.assertEqual(raw10, b"HTTP/1.0 200 OK\r\n" + CORS +
                                 b"Content-Type: application/json\r\nDate: <date>\r\n\r\n" + body)

    def test_report_of_2049_bytes_to_a_closing_http11_client(self):
        svc = self.service(2049)
        raw = undated(svc.exchange(get("/storage", headers=b"Host: a\r\nConnection: close\r\n")))
        self.assertTrue(raw.startswith(b"HTTP/1.1 200 OK\r\n" + CORS +
                                       b"Content-Type: application/json\r\nDate: <date>\r\n"
                                       b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n801\r\n"),
                        raw[:300])
        self.assertTrue(raw.endswith(b"]\n\r\n0\r\n\r\n"))


if __name__ == "__main__":
    unittest.main()
