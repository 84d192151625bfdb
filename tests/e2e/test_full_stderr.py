"""A log line never stops the service: with standard error a pipe that is
full and that nobody reads, and accept failing with EMFILE (the open-file
limit used up by connections it holds), the accept back-off's lines are
dropped rather than waited for. The loop goes on answering the connections
it has; once the pipe is read, the next line says how many were dropped,
and every line on it is whole."""

import os
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from harness import (BIN, DEFAULT_TIMEOUT, FILLER, GET_HEALTH, GET_STORAGE, Reader, free_port, full_pipe, launch,
                     listening_ports)

FILE_LIMIT = 32
LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept tcp 127\.0\.0\.1:(\d+): "
                  r"accept4: too many open files; retrying in (5ms|10ms|20ms|40ms|80ms|160ms|320ms|640ms|1s)$")
DROPPED = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log: (\d+) lines? dropped while standard error was full$")
DELAYS = ["5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"]
# Lets the back-off run through several retries before the loop is tried.
BACKOFF_RUN = 1.5
NOBODY = 65534


def low_file_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (FILE_LIMIT, FILE_LIMIT))


def drain(fd):
    """Everything the pipe holds now."""
    chunks = []
    while select.select([fd], [], [], 0)[0]:
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


class FullStderrTest(unittest.TestCase):
    def setUp(self):
        self.conns = []
        self.addCleanup(self.close_all)

    def launch_on_full_pipe(self, preexec_fn, binary=None):
        self.read_end, write_end = full_pipe()
        self.addCleanup(os.close, self.read_end)
        try:
            self.proc, self.port = self.start(write_end, preexec_fn, binary)
        finally:
            os.close(write_end)
        self.addCleanup(self.stop, self.proc)

    def start(self, stderr, preexec_fn, binary=None):
        for _ in range(5):
            port = free_port()
            proc = launch("127.0.0.1:%d" % port, {"STORAGE_PATHS": "/proc,/"}, stdout=subprocess.DEVNULL,
                          stderr=stderr, preexec_fn=preexec_fn, binary=binary)
            end = time.monotonic() + DEFAULT_TIMEOUT
            while proc.poll() is None and port not in listening_ports(proc.pid) and time.monotonic() < end:
                time.sleep(0.02)
            if port in listening_ports(proc.pid):
                return proc, port
            proc.kill()
            proc.wait()
        raise RuntimeError("the service did not listen on any port tried")

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=DEFAULT_TIMEOUT)

    def close_all(self):
        for c in self.conns:
            c.close()
        self.conns = []

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=DEFAULT_TIMEOUT)

    def ask(self, conn, request, what):
        conn.sendall(request)
        try:
            status = Reader(conn).answer()[1][0]
        except OSError as e:
            raise AssertionError("%s: no answer (%s) while standard error is full" % (what, e))
        self.assertEqual(status, b"HTTP/1.1 200 OK", what)

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def test_full_stderr_does_not_stop_the_loop(self):
        self.launch_on_full_pipe(low_file_limit)
        self.check_loop_goes_on()

    def test_full_stderr_of_another_user(self):
        # A service that does not run as root, on a pipe that root made (a
        # container runtime's): it may not open the pipe anew.
        if os.geteuid() != 0:
            self.skipTest("needs root to start the service as another user")

        # From a copy that user can reach wherever the checkout lives (a
        # clone in /root, which is 0700, say).
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        os.chmod(folder, 0o755)
        binary = os.path.join(folder, "orvane")
        shutil.copy(BIN, binary)
        os.chmod(binary, 0o755)

        def as_nobody():
            low_file_limit()
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
        self.launch_on_full_pipe(as_nobody, binary)
        self.check_loop_goes_on()

    def check_loop_goes_on(self):
        health, report = self.connect(), self.connect()
        self.conns += [health, report]
        self.ask(health, GET_HEALTH, "/health before")
        # Connections the service holds until it runs out of descriptors;
        # the last one waits in the queue with a request.
        for _ in range(2 * FILE_LIMIT):
            self.conns.append(self.connect())
        waiting = self.connect()
        self.addCleanup(waiting.close)
        waiting.sendall(GET_HEALTH)
        end = time.monotonic() + DEFAULT_TIMEOUT
        while self.fds() < FILE_LIMIT and time.monotonic() < end:
            time.sleep(0.02)
        self.assertEqual(self.fds(), FILE_LIMIT, "the service did not use up its descriptors")
        time.sleep(BACKOFF_RUN)

        # The loop answers the connections it holds, a report too.
        for round_ in range(3):
            self.ask(health, GET_HEALTH, "/health, round %d" % round_)
            self.ask(report, GET_STORAGE, "/storage, round %d" % round_)
        self.assertIsNone(self.proc.poll())

        # The pipe is read: the next line says how many were dropped, then
        # the line of the retry at that place in the run.
        text = drain(self.read_end).lstrip(FILLER)
        end = time.monotonic() + DEFAULT_TIMEOUT
        while text.count(b"\n") < 2 and time.monotonic() < end:
            if select.select([self.read_end], [], [], 0.1)[0]:
                text += os.read(self.read_end, 65536)
        lines = text.decode().split("\n")
        self.assertGreaterEqual(len(lines), 3, text)
        note = DROPPED.match(lines[0])
        self.assertIsNotNone(note, "the first line after the pipe was read: %r" % lines[0])
        dropped = int(note.group(1))
        self.assertGreaterEqual(dropped, 1)
        line = LINE.match(lines[1])
        self.assertIsNotNone(line, lines[1])
        self.assertEqual(int(line.group(1)), self.port)
        # One run of failures, all of it: the dropped lines were the first
        # `dropped` retries, so this one is the next.
        self.assertEqual(line.group(2), DELAYS[min(dropped, len(DELAYS) - 1)], lines[:2])
        for later in lines[2:-1]:
            self.assertRegex(later, LINE)

        # Descriptors free again: the queued connection is served.
        self.close_all()
        self.assertEqual(Reader(waiting).answer()[1][0], b"HTTP/1.1 200 OK")
        self.assertIsNone(self.proc.poll())


if __name__ == "__main__":
    unittest.main()
