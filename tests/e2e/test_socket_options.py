"""The listening socket and the accepted connections, seen from outside the
service: the dual-stack listener, the options every accepted connection
carries, and Multipath TCP.

Socket options are read from the service's own descriptors, duplicated
into this process with pidfd_getfd(2); ss(8) confirms what it can show."""

import ctypes
import errno
import os
import re
import socket
import subprocess
import unittest

from harness import GET_HEALTH, IPPROTO_MPTCP, Reader, Service, ipv6_loopback, mptcp_enabled

SYS_PIDFD_GETFD = 438  # the same number on every Linux architecture

_libc = ctypes.CDLL(None, use_errno=True)


def service_socket(pid, fd):
    """A duplicate of the service's descriptor `fd`, as a socket object."""
    pidfd = os.pidfd_open(pid)
    try:
        dup = _libc.syscall(SYS_PIDFD_GETFD, pidfd, fd, 0)
        if dup < 0:
            err = ctypes.get_errno()
            raise OSError(err, os.strerror(err))
    finally:
        os.close(pidfd)
    return socket.socket(fileno=dup)


def service_sockets(pid):
    """Duplicates of every socket the service holds."""
    out = []
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, name)).startswith("socket:"):
                out.append(service_socket(pid, int(name)))
        except FileNotFoundError:
            pass  # closed while we looked
        except OSError as e:
            if e.errno != errno.EBADF:
                raise
            # closed between the listing and the taking
    return out


def can_read_service_sockets(pid):
    """Whether this process may duplicate the service's descriptors."""
    try:
        for sock in service_sockets(pid):
            sock.close()
        return True
    except OSError as e:
        if e.errno in (errno.EPERM, errno.EACCES, errno.ENOSYS):
            return False
        raise


def peer(sock):
    try:
        return unmapped(sock.getpeername())
    except OSError:
        return None


def unmapped(address):
    host = address[0]
    return (host[7:] if host.startswith("::ffff:") else host), address[1]


def is_listener(sock):
    return sock.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN) == 1


def ss(*args):
    return subprocess.run(["ss", *args], capture_output=True, text=True, timeout=10,
                          check=True).stdout


def ask_health(client):
    """Sends GET /health on a connected socket and returns the answer."""
    client.sendall(GET_HEALTH)
    return Reader(client).answer()[0]


class SocketOptionsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service().__enter__()
        cls.pid = cls.svc.proc.pid

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def setUp(self):
        if not can_read_service_sockets(self.pid):
            self.skipTest("pidfd_getfd(2) is not permitted here")

    def served_connection(self, family, host, proto=0):
        """A client connection that has been answered once, and the
        service's own socket for it."""
        client = socket.socket(family, socket.SOCK_STREAM, proto)
        self.addCleanup(client.close)
        client.settimeout(10)
        client.connect((host, self.svc.port))
        ask_health(client)
        mine = unmapped(client.getsockname())
        found = None
        for sock in service_sockets(self.pid):
            if found is None and not is_listener(sock) and peer(sock) == mine:
                found = sock
            else:
                sock.close()
        self.assertIsNotNone(found, "no socket of the service has the peer %r" % (mine,))
        self.addCleanup(found.close)
        return client, found

    def listener(self):
        listeners = []
        for sock in service_sockets(self.pid):
            if is_listener(sock):
                listeners.append(sock)
                self.addCleanup(sock.close)
            else:
                sock.close()
        self.assertEqual(len(listeners), 1)
        return listeners[0]

    def test_one_dual_stack_listener_for_the_empty_host(self):
        lst = self.listener()
        self.assertEqual(lst.family, socket.AF_INET6)
        self.assertEqual(lst.getsockname()[:2], ("::", self.svc.port))
        self.assertEqual(lst.getsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY), 0)
        self.assertEqual(lst.getsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR), 1)

        hosts = ["127.0.0.1"] + (["::1"] if ipv6_loopback() else [])
        for host in hosts:
            with self.subTest(host=host):
                answer = self.svc.exchange(b"GET /health HTTP/1.0\r\n\r\n", host=host)
                self.assertTrue(answer.startswith(b"HTTP/1.0 200 OK\r\n"), answer)
                self.assertTrue(answer.endswith(b"\r\n\r\nOK"), answer)

    def test_backlog_is_somaxconn(self):
        with open("/proc/sys/net/core/somaxconn") as f:
            somaxconn = int(f.read())
        # For a listening socket, ss shows the backlog in the Send-Q column.
        out = ss("-Hltn", "sport", "=", ":%d" % self.svc.port)
        backlogs = {int(line.split()[2]) for line in out.splitlines() if line.strip()}
        self.assertEqual(backlogs, {min(somaxconn, 65535)}, out)

    def test_accepted_connections_have_nodelay_and_keepalive_15_15_9(self):
        clients = [("IPv4", socket.AF_INET, "127.0.0.1", 0)]
        if ipv6_loopback():
            clients.append(("IPv6", socket.AF_INET6, "::1", 0))
        if mptcp_enabled():
            clients.append(("IPv4 Multipath", socket.AF_INET, "127.0.0.1", IPPROTO_MPTCP))
        for name, family, host, proto in clients:
            with self.subTest(name):
                client, server = self.served_connection(family, host, proto)
                self.assertEqual(server.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY), 1)
                self.assertEqual(server.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE), 1)
                self.assertEqual(server.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE), 15)
                self.assertEqual(server.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL), 15)
                self.assertEqual(server.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT), 9)
                # The kernel runs the keep-alive timer on the service's side.
                port = client.getsockname()[1]
                out = ss("-Htno", "state", "established", "sport", "=", ":%d" % self.svc.port,
                         "dport", "=", ":%d" % port)
                self.assertRegex(out, r"timer:\(keepalive,")


class MultipathTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not mptcp_enabled():
            raise unittest.SkipTest("the kernel has no Multipath TCP, or it is disabled")
        cls.svc = Service().__enter__()
        cls.pid = cls.svc.proc.pid

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def test_listener_is_multipath(self):
        out = ss("-HMlnp")
        mine = [line for line in out.splitlines()
                if re.search(r":%d\s" % self.svc.port, line) and "pid=%d," % self.pid in line]
        self.assertEqual(len(mine), 1, out)
        if can_read_service_sockets(self.pid):
            protocols = set()
            for sock in service_sockets(self.pid):
                with sock:
                    if is_listener(sock):
                        protocols.add(sock.getsockopt(socket.SOL_SOCKET, socket.SO_PROTOCOL))
            self.assertEqual(protocols, {IPPROTO_MPTCP})

    def test_multipath_client_gets_a_multipath_connection(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM, IPPROTO_MPTCP) as client:
            client.settimeout(10)
            client.connect(("127.0.0.1", self.svc.port))
            self.assertTrue(ask_health(client).startswith(b"HTTP/1.1 200 OK\r\n"))
            # The service's end of this connection is a Multipath socket.
            port = client.getsockname()[1]
            out = ss("-HMnp", "state", "established")
            mine = [line for line in out.splitlines()
                    if re.search(r":%d\s+\S+:%d\s" % (self.svc.port, port), line)]
            self.assertEqual(len(mine), 1, out)
            self.assertIn("pid=%d," % self.pid, mine[0])

    def test_plain_tcp_client_is_served_over_plain_tcp(self):
        with socket.create_connection(("127.0.0.1", self.svc.port), timeout=10) as client:
            self.assertTrue(ask_health(client).startswith(b"HTTP/1.1 200 OK\r\n"))
            # While it is open, the connection is plain TCP on the service's
            # side too: ss lists it, but not among the Multipath sockets.
            port = client.getsockname()[1]
            pattern = r":%d\s+\S+:%d\s" % (self.svc.port, port)
            self.assertRegex(ss("-Htn", "state", "established"), pattern)
            self.assertNotRegex(ss("-HMn"), pattern)


if __name__ == "__main__":
    unittest.main()
