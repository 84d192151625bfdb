"""Start-up: the listen address taken from PORT, the start-up line, the fatal
listen error, and how the process ends."""

import errno
import os
import resource
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from harness import BIN, DEFAULT_TIMEOUT, Service, free_port, launch, listening_ports, read_all, service_env

HEALTH = b"GET /health HTTP/1.1\r\nHost: orvane.test\r\nConnection: close\r\n\r\n"


def finish(proc):
    """Waits for the end of a process that is expected to end by itself (or was
    just signalled) and returns (returncode, rest of stdout, stderr)."""
    out, err = proc.communicate(timeout=DEFAULT_TIMEOUT)
    return proc.returncode, out, err


def stop(proc):
    if proc.poll() is None:
        proc.kill()
        proc.wait(timeout=DEFAULT_TIMEOUT)
    for stream in (proc.stdout, proc.stderr):
        if stream:
            stream.close()


def wait_until_listening(proc, port, deadline=DEFAULT_TIMEOUT):
    """Waits until the process itself listens on the port; False if it ended first."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if proc.poll() is not None:
            return False
        if port in listening_ports(proc.pid):
            return True
        time.sleep(0.02)
    raise AssertionError("service never listened on %d" % port)


def health(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(DEFAULT_TIMEOUT)
        s.connect((host, port))
        s.sendall(HEALTH)
        return read_all(s)


def refuses(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(DEFAULT_TIMEOUT)
        return s.connect_ex((host, port)) == errno.ECONNREFUSED


def reset(sock):
    # Linger with a zero timeout makes close send RST instead of FIN.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class ListenAddressTest(unittest.TestCase):
    def assert_serves(self, host, port):
        answer = health(host, port)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
        self.assertTrue(answer.endswith(b"\r\n\r\nOK"), answer)

    def test_port_values_that_listen(self):
        both = ("127.0.0.1", "::1")
        rows = [
            # (PORT, start-up line after "on ", hosts that answer, hosts that refuse)
            (lambda p: str(p), lambda p: ":%d" % p, both, ()),
            (lambda p: "0%d" % p, lambda p: ":0%d" % p, both, ()),
            (lambda p: "+%d" % p, lambda p: ":+%d" % p, both, ()),
            (lambda p: ":%d" % p, lambda p: ":%d" % p, both, ()),
            (lambda p: "127.0.0.1:%d" % p, lambda p: "127.0.0.1:%d" % p, ("127.0.0.1",), ("::1",)),
            (lambda p: "[::1]:%d" % p, lambda p: "[::1]:%d" % p, ("::1",), ("127.0.0.1",)),
        ]
        for port_value, line, answering, refusing in rows:
            port = free_port()
            value = port_value(port)
            with self.subTest(PORT=value):
                proc = launch(value)
                try:
                    self.assertEqual(proc.stdout.readline(),
                                     b"Orvane running on %s\n" % line(port).encode())
                    self.assertTrue(wait_until_listening(proc, port), "service ended early")
                    for host in answering:
                        self.assert_serves(host, port)
                    for host in refusing:
                        self.assertTrue(refuses(host, port), host)
                finally:
                    stop(proc)

    def test_port_zero_takes_a_system_chosen_port(self):
        proc = launch("0")
        try:
            self.assertEqual(proc.stdout.readline(), b"Orvane running on :0\n")
            end = time.monotonic() + DEFAULT_TIMEOUT
            ports = set()
            while not ports and time.monotonic() < end and proc.poll() is None:
                ports = listening_ports(proc.pid)
                time.sleep(0.02)
            self.assertEqual(len(ports), 1, ports)
            port = ports.pop()
            self.assertNotEqual(port, 0)
            self.assert_serves("127.0.0.1", port)
            self.assert_serves("::1", port)
        finally:
            stop(proc)

    def test_startup_line_reaches_a_file_while_serving(self):
        # A file is fully buffered by default; the line must not wait for exit.
        port = free_port()
        with tempfile.TemporaryFile() as out:
            proc = launch(str(port), stdout=out)
            try:
                self.assertTrue(wait_until_listening(proc, port))
                self.assert_serves("127.0.0.1", port)
                out.seek(0)
                self.assertEqual(out.read(), b"Orvane running on :%d\n" % port)
            finally:
                stop(proc)

    def test_unset_or_empty_port_means_6060(self):
        for value in (None, ""):
            with self.subTest(PORT=value):
                proc = launch(value)
                try:
                    self.assertEqual(proc.stdout.readline(), b"Orvane running on :6060\n")
                    # 6060 may be taken on a shared machine; then the service
                    # must fail on exactly that port.
                    if wait_until_listening(proc, 6060):
                        self.assert_serves("127.0.0.1", 6060)
                        continue
                    code, _, err = finish(proc)
                    self.assertEqual(code, 2)
                    self.assertEqual(err.split(b"\n")[0],
                                     b"panic: listen tcp :6060: bind: address already in use")
                finally:
                    stop(proc)

    def test_unusable_listen_address_is_fatal(self):
        rows = [
            ("-1", b"panic: listen tcp: address -1: invalid port"),
            ("70000", b"panic: listen tcp: address 70000: invalid port"),
            ("65536", b"panic: listen tcp: address 65536: invalid port"),
            ("localhost", b"panic: listen tcp: address localhost: missing port in address"),
            ("8080 ", b"panic: listen tcp: address 8080 : missing port in address"),
            (" 8080", b"panic: listen tcp: address  8080: missing port in address"),
            ("9" * 20, b"panic: listen tcp: address %s: missing port in address" % (b"9" * 20)),
            ("+", b"panic: listen tcp: address +: missing port in address"),
            ("::1:80", b"panic: listen tcp: address ::1:80: too many colons in address"),
            # The edges of the signed 64-bit range decide integer or not.
            ("-9223372036854775808",
             b"panic: listen tcp: address -9223372036854775808: invalid port"),
            ("9223372036854775808",
             b"panic: listen tcp: address 9223372036854775808: missing port in address"),
        ]
        integers = {"-1", "70000", "65536", "-9223372036854775808"}
        for value, fatal in rows:
            with self.subTest(PORT=value):
                code, out, err = finish(launch(value))
                address = (":" + value) if value in integers else value
                self.assertEqual(out, b"Orvane running on %s\n" % address.encode())
                self.assertEqual(code, 2)
                self.assertEqual(err.split(b"\n")[0], fatal)

    def test_port_in_use_is_fatal(self):
        rows = [
            # (family, address to occupy, PORT, address in the fatal line)
            (socket.AF_INET6, "::", lambda p: str(p), lambda p: ":%d" % p),
            (socket.AF_INET, "127.0.0.1", lambda p: "127.0.0.1:%d" % p,
             lambda p: "127.0.0.1:%d" % p),
            (socket.AF_INET6, "::1", lambda p: "[::1]:%d" % p, lambda p: "[::1]:%d" % p),
        ]
        for family, host, port_value, shown in rows:
            with socket.socket(family, socket.SOCK_STREAM) as taken:
                if host == "::":
                    # Dual stack, so the service conflicts whichever family it picks.
                    taken.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                taken.bind((host, 0))
                taken.listen(1)
                port = taken.getsockname()[1]
                value = port_value(port)
                with self.subTest(PORT=value):
                    code, out, err = finish(launch(value))
                    self.assertEqual(out, b"Orvane running on %s\n" % shown(port).encode())
                    self.assertEqual(code, 2)
                    self.assertEqual(
                        err.split(b"\n")[0],
                        b"panic: listen tcp %s: bind: address already in use"
                        % shown(port).encode())


def open_file_limits(pid):
    """(soft, hard) limit on open files of a running process."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no open-file limit in /proc/%d/limits" % pid)


class FileLimitTest(unittest.TestCase):
    def test_soft_open_file_limit_is_raised_to_the_hard_one(self):
        hard_here = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        # (soft, hard) it is started with -> (soft, hard) it serves with.
        cases = [((256, 4096), (4096, 4096)),
                 ((1024, 1024), (1024, 1024)),
                 ((64, hard_here), (hard_here, hard_here))]
        for started, serving in cases:
            if started[1] > hard_here:
                continue  # only root may raise a hard limit
            with self.subTest(started=started):
                port = free_port()
                proc = launch(str(port), {"STORAGE_PATHS": "/proc"},
                              preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, started))
                try:
                    self.assertTrue(wait_until_listening(proc, port))
                    self.assertEqual(open_file_limits(proc.pid), serving)
                    self.assertTrue(health("127.0.0.1", port).endswith(b"OK"))
                finally:
                    stop(proc)


class ProcessEndTest(unittest.TestCase):
    def test_signals_end_the_process_by_their_default_action(self):
        for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                port = free_port()
                proc = launch(str(port), {"STORAGE_PATHS": "/proc"})
                try:
                    self.assertEqual(proc.stdout.readline(), b"Orvane running on :%d\n" % port)
                    self.assertTrue(wait_until_listening(proc, port))
                    self.assertTrue(health("127.0.0.1", port).endswith(b"OK"))
                    idle = socket.create_connection(("127.0.0.1", port),
                                                    timeout=DEFAULT_TIMEOUT)
                    with idle:
                        proc.send_signal(sig)
                        proc.wait(timeout=DEFAULT_TIMEOUT)
                        # The open connection is cut, not answered.
                        self.assertEqual(read_all(idle), b"")
                    code, out, err = finish(proc)
                    self.assertEqual(code, -sig)
                    # The start-up line is the program's only output of its own.
                    self.assertEqual(out, b"")
                    self.assertEqual(err, b"")
                finally:
                    stop(proc)

    def test_a_signal_ignored_at_start_stays_ignored(self):
        # As nohup starts it: the hangup signal ignored, the others not.
        port = free_port()
        proc = launch(str(port), {"STORAGE_PATHS": "/proc"},
                      preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        try:
            self.assertTrue(wait_until_listening(proc, port))
            proc.send_signal(signal.SIGHUP)
            self.assertTrue(health("127.0.0.1", port).endswith(b"OK"))
            self.assertIsNone(proc.poll())
            proc.send_signal(signal.SIGTERM)
            code, _, err = finish(proc)
            self.assertEqual((code, err), (-signal.SIGTERM, b""))
        finally:
            stop(proc)

    def test_first_process_of_a_pid_namespace_keeps_serving(self):
        # Without an init in front (a container without tini) the kernel
        # gives it no default signal actions: SIGTERM leaves it serving, as
        # packaging/README.md says, and only SIGKILL ends it.
        if shutil.which("unshare") is None or os.geteuid() != 0:
            self.skipTest("needs unshare and root for a PID namespace")
        port = free_port()
        outer = subprocess.Popen(["unshare", "--pid", "--fork", "--kill-child", BIN],
                                 env=service_env(str(port), {"STORAGE_PATHS": "/proc"}),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        pid = None
        try:
            self.assertEqual(outer.stdout.readline(), b"Orvane running on :%d\n" % port)
            with open("/proc/%d/task/%d/children" % (outer.pid, outer.pid)) as f:
                (pid,) = map(int, f.read().split())
            end = time.monotonic() + DEFAULT_TIMEOUT
            while port not in listening_ports(pid) and time.monotonic() < end:
                time.sleep(0.02)
            os.kill(pid, signal.SIGTERM)
            self.assertTrue(health("127.0.0.1", port).endswith(b"OK"))
            self.assertIn(port, listening_ports(pid))
        finally:
            if pid is not None:
                os.kill(pid, signal.SIGKILL)
            stop(outer)

    def test_closed_stdout_pipe_ends_process_before_listening(self):
        for occupied in (False, True):
            with self.subTest(port_occupied=occupied), \
                    socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as taken:
                taken.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                taken.bind(("::", 0))
                port = taken.getsockname()[1]
                if occupied:
                    # Were the listen tried first, this would end with status 2.
                    taken.listen(1)
                else:
                    taken.close()
                read_end, write_end = os.pipe()
                os.close(read_end)
                try:
                    proc = launch(str(port), stdout=write_end)
                finally:
                    os.close(write_end)
                _, err = proc.communicate(timeout=DEFAULT_TIMEOUT)
                self.assertEqual(proc.returncode, -signal.SIGPIPE)
                self.assertEqual(err, b"")

    def test_clients_that_reset_do_not_end_the_process(self):
        # A report of 200 entries is about 24 KiB; 100 of them pipelined and
        # never read fill both socket buffers, so the reset hits a blocked write.
        paths = ",".join(["/proc"] * 200)
        report_request = b"GET /storage HTTP/1.1\r\nHost: orvane.test\r\n\r\n"
        with Service(env={"STORAGE_PATHS": paths}) as svc:
            sends = [
                b"GET /stor",
                b"GET /storage HTTP/1.1\r\nHost: orvane.test\r\nContent-Length: 100\r\n\r\nab",
                report_request,
                report_request * 100,
            ]
            for data in sends:
                with self.subTest(sent=data[:60], length=len(data)):
                    sock = svc.connect()
                    sock.sendall(data)
                    reset(sock)
                    answer = health("127.0.0.1", svc.port)
                    self.assertIsNone(svc.proc.poll())
                    self.assertTrue(answer.endswith(b"\r\n\r\nOK"), answer)


if __name__ == "__main__":
    unittest.main()
