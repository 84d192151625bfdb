#!/usr/bin/env python3
"""Idle-connection memory probe.

Opens N keep-alive connections to a server on loopback, makes one
GET /health on each and keeps them all open, then reports the server's
resident set size (VmRSS of /proc/<pid>/status) before and after.

Usage: idle_conns.py PORT PID [N]
Prints one line: "<N> <still_open> <rss_before_kB> <rss_after_kB> <bytes_per_conn>"
"""
import resource
import socket
import sys
import time


def vm_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for pid {pid}")


def read_response(sock):
    """Reads one response with a Content-Length body; returns the status."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("connection closed before the response head")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("connection closed inside the body")
        rest += chunk
    return status


def main():
    port = int(sys.argv[1])
    pid = int(sys.argv[2])
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 10000

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard != resource.RLIM_INFINITY and hard < n + 64:
        sys.exit(f"RLIMIT_NOFILE hard limit {hard} is below {n + 64}")

    request = f"GET /health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    time.sleep(0.5)
    before = vm_rss_kb(pid)

    socks = []
    deadline = time.monotonic() + 120
    try:
        for _ in range(n):
            if time.monotonic() > deadline:
                sys.exit(f"gave up after {len(socks)} connections (time limit)")
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(request)
            status = read_response(s)
            if status != 200:
                sys.exit(f"GET /health answered {status}")
            socks.append(s)

        # Let the server settle, then check that every connection is still
        # open (an idle-closed one reads as end of file) before reading RSS.
        time.sleep(1.0)
        after = vm_rss_kb(pid)
        closed = 0
        for s in socks:
            # A socket with a timeout would wait for data before the peek.
            s.setblocking(False)
            try:
                if s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                    closed += 1
            except BlockingIOError:
                pass
            except OSError:
                closed += 1
        still_open = len(socks) - closed
        per_conn = (after - before) * 1024 / n
        print(f"{n} {still_open} {before} {after} {per_conn:.0f}")
    finally:
        for s in socks:
            s.close()


if __name__ == "__main__":
    main()
