"""Ending frees the port, even while a statfs call holds the process.

A report waits on a held statfs (blockfs.py, FUSE); then the service is told
to end: by SIGTERM, SIGINT or SIGHUP, or by a fatal accept error (EPERM from
a preloaded shim). The kernel keeps the ended process, a zombie, until the
held call returns. Meanwhile a new service must be able to listen on the
same port and answer; once the call returns the old one's exit status must
be the signal's, or 2 for the fatal error.

Needs root (to mount), /dev/fuse, fuse3 and python3-fusepy, which
`bash scripts/deps.sh reliability` installs.
"""

import os
import signal
import socket
import subprocess
import tempfile
import unittest

import support
from support import HEALTH, STORAGE, BlockFS, Service, log

import harness  # noqa: E402 (support puts it on the path)

# Liveness bounds: generous, they only turn "never" into a failure.
WAIT = 10.0
HELD_WAIT = 60.0


# SIGHUP, SIGINT and SIGTERM as bits of a signal mask.
ENDING = sum(1 << (sig - 1) for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM))


def signal_masks(pid):
    """{thread id: its mask of blocked signals}, from /proc."""
    masks = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith("SigBlk:"):
                        masks[int(tid)] = int(line.split()[1], 16)
        except FileNotFoundError:
            pass  # a thread that just ended
    return masks


class EndingWhileHeldTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        support.require("mount")

    def setUp(self):
        self.fs = BlockFS()
        self.services = []
        self.socks = []
        self.addCleanup(self.cleanup)
        self.fs.start()

    def cleanup(self):
        for s in self.socks:
            s.close()
        self.fs.release()
        for service in self.services:
            service.stop()
        if not self.fs.close():
            log("WARNING: %s could not be unmounted" % self.fs.mountpoint)

    def start_service(self, env=None):
        service = Service(env=dict({"STORAGE_PATHS": self.fs.mountpoint + ",/"}, **(env or {}))).__enter__()
        self.services.append(service)
        return service

    def hold_a_report(self, service):
        """Holds the mount and gets one report stuck in it."""
        self.fs.hold()
        s = service.connect(timeout=HELD_WAIT)
        self.socks.append(s)
        s.sendall(STORAGE)
        self.assertTrue(support.wait_until(lambda: self.fs.waiting() >= 1, HELD_WAIT),
                        "no statfs call of the service's reached the file system")
        # Once /health answers, the loop no longer waits on the held call.
        self.assertEqual(service.get(HEALTH, timeout=WAIT)[2], b"OK")
        # The signals go to the main thread, never to the one held in the
        # kernel, which would run a handler only when its call returns.
        blocked = signal_masks(service.pid)
        self.assertGreater(len(blocked), 2)
        self.assertEqual(blocked.pop(service.pid) & ENDING, 0, "the main thread blocks the signals")
        self.assertEqual({tid: mask & ENDING for tid, mask in blocked.items()},
                         {tid: ENDING for tid in blocked}, "threads that may take the signals")

    def check_port_freed_while_held(self, old, how):
        """The old process has ended but for its held call; a new service
        listens on its port and answers there. Then the call is let go."""
        ended = support.wait_until(lambda: support.main_thread_state(old.pid) in ("Z", None), WAIT,
                                   interval=0.01)
        self.assertTrue(ended, "%s: the process is not ending (main thread %r)"
                        % (how, support.main_thread_state(old.pid)))
        self.assertIsNone(old.proc.poll(), "%s: the process was reaped before its held call returned" % how)

        stderr = tempfile.TemporaryFile()
        self.addCleanup(stderr.close)
        new = harness.launch("127.0.0.1:%d" % old.port, {"STORAGE_PATHS": "/"}, stdout=subprocess.DEVNULL,
                             stderr=stderr)
        self.addCleanup(self.stop_process, new)

        def answered():
            if new.poll() is not None:
                return "it ended with status %d" % new.returncode
            if old.port not in harness.listening_ports(new.pid):
                return False
            try:
                with old.connect(timeout=WAIT) as s:
                    s.sendall(HEALTH)
                    return support.read_response(s)[2] == b"OK"
            except OSError:
                return False
        outcome = support.wait_until(answered, WAIT)
        stderr.seek(0)
        self.assertIs(outcome, True, "%s: a new service on port %d: %s; its stderr: %r"
                      % (how, old.port, outcome, stderr.read().decode("utf-8", "replace")))
        self.assertIsNone(old.proc.poll(), "%s: the old process was reaped while its call was held" % how)
        self.assertGreaterEqual(self.fs.waiting(), 1, "%s: the held call returned too early" % how)

        self.fs.release()
        return old.proc.wait(timeout=WAIT)

    @staticmethod
    def stop_process(proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGKILL)
            proc.wait(timeout=WAIT)

    def test_signals_free_the_port_and_keep_their_exit_status(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                old = self.start_service()
                self.hold_a_report(old)
                old.proc.send_signal(sig)
                status = self.check_port_freed_while_held(old, sig.name)
                log("%s with a held statfs: a new process bound the port at once; exit status %d"
                    % (sig.name, status))
                self.assertEqual(status, -sig)
                self.assertEqual(old.stderr_text(), "")

    def test_fatal_error_frees_the_port(self):
        shim = os.environ.get("ORVANE_ACCEPT_FAILS_LIB")
        if not shim:
            self.skipTest("ORVANE_ACCEPT_FAILS_LIB is not set (run through ctest)")
        trigger = os.path.join(self.fs.root, "accept-fails")
        old = self.start_service({"LD_PRELOAD": shim, "ORVANE_ACCEPT_FAILS": trigger})
        self.hold_a_report(old)
        with open(trigger, "w"):
            pass
        try:
            old.connect(timeout=WAIT).close()  # wakes the accept loop
        except OSError:
            pass
        status = self.check_port_freed_while_held(old, "fatal accept error")
        log("fatal accept error with a held statfs: a new process bound the port at once; exit status %d"
            % status)
        self.assertEqual(status, 2)
        self.assertTrue(old.stderr_text().startswith(
            "panic: accept tcp 127.0.0.1:%d: accept4: operation not permitted\n" % old.port), old.stderr_text())


class FatalErrorWhateverStderrDoesTest(unittest.TestCase):
    """The fatal error ends the process with status 2 and frees its port
    when standard error is a full pipe nobody reads (the fatal lines must
    not wait for a reader for ever) and when its reader has gone (EPIPE
    must not end it by SIGPIPE instead)."""

    def test_fatal_error_ends_with_status_2(self):
        shim = os.environ.get("ORVANE_ACCEPT_FAILS_LIB")
        if not shim:
            self.skipTest("ORVANE_ACCEPT_FAILS_LIB is not set (run through ctest)")
        trigger_dir = tempfile.mkdtemp(prefix="orvane-accept-")
        self.addCleanup(os.rmdir, trigger_dir)
        for stderr in ("full", "gone"):
            with self.subTest(stderr=stderr):
                read_end, write_end = harness.full_pipe() if stderr == "full" else os.pipe()
                if stderr == "gone":
                    os.close(read_end)
                else:
                    self.addCleanup(os.close, read_end)
                trigger = os.path.join(trigger_dir, stderr)
                port = harness.free_port()
                try:
                    proc = harness.launch("127.0.0.1:%d" % port, {"LD_PRELOAD": shim, "ORVANE_ACCEPT_FAILS": trigger},
                                          stdout=subprocess.DEVNULL, stderr=write_end)
                finally:
                    os.close(write_end)
                self.addCleanup(EndingWhileHeldTest.stop_process, proc)
                self.assertTrue(support.wait_until(lambda: proc.poll() is not None
                                                   or port in harness.listening_ports(proc.pid), WAIT))
                self.assertIsNone(proc.poll(), "it did not start on port %d" % port)
                with open(trigger, "w"):
                    pass
                self.addCleanup(os.unlink, trigger)
                try:  # wakes the accept loop
                    socket.create_connection(("127.0.0.1", port), timeout=WAIT).close()
                except OSError:
                    pass
                try:
                    status = proc.wait(timeout=WAIT)
                except subprocess.TimeoutExpired:
                    self.fail("the process still runs %.0f s after its fatal error" % WAIT)
                self.assertEqual(status, 2)
                with socket.socket() as again:
                    again.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    again.bind(("127.0.0.1", port))
                    again.listen()


if __name__ == "__main__":
    unittest.main()
