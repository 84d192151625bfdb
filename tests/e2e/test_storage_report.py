"""The storage report as clients parse it: path list, JSON text byte for byte,
error texts, and figures compared with the file system's own."""

import contextlib
import decimal
import json
import os
import shutil
import sys
import tempfile
import unittest

from harness import BIN, Service, check_answer, parse_answer, read_response

KEYS = ["path", "totalBytes", "usedBytes", "availableBytes",
        "totalGB", "usedGB", "availableGB", "percentUsed"]

NOENT = b"no such file or directory"

# /proc reports zero blocks: a successful measurement whose figures never move.
PROC = (b'{"path":"/proc","totalBytes":0,"usedBytes":0,"availableBytes":0,'
        b'"totalGB":0,"usedGB":0,"availableGB":0,"percentUsed":0}')


def failed(path_json, error=NOENT):
    """Object of a failed measurement; path_json is the path as escaped JSON text."""
    return (b'{"path":"' + path_json + b'","totalBytes":0,"usedBytes":0,"availableBytes":0,'
            b'"totalGB":0,"usedGB":0,"availableGB":0,"percentUsed":0,"error":"' + error + b'"}')


def js_number(x):
    """A non-negative double as ECMAScript's Number::toString writes it."""
    if x == 0:
        return "0"
    # repr gives the shortest digits that read back as x, nearest when tied.
    _, digits, exponent = decimal.Decimal(repr(x)).normalize().as_tuple()
    ds = "".join(map(str, digits))
    k = len(ds)
    n = exponent + k
    if k <= n <= 21:
        return ds + "0" * (n - k)
    if 0 < n <= 21:
        return ds[:n] + "." + ds[n:]
    if -6 < n <= 0:
        return "0." + "0" * -n + ds
    e = n - 1
    return ds[0] + ("." + ds[1:] if k > 1 else "") + "e" + ("+" if e >= 0 else "-") + str(abs(e))


def measured(path_json, total, used, available):
    gb = 1 << 30
    percent = (float(used) / float(total)) * 100 if total else 0.0
    return ('{"path":"%s","totalBytes":%d,"usedBytes":%d,"availableBytes":%d,'
            '"totalGB":%s,"usedGB":%s,"availableGB":%s,"percentUsed":%s}' % (
                path_json, total, used, available, js_number(float(total) / gb),
                js_number(float(used) / gb), js_number(float(available) / gb),
                js_number(percent))).encode()


def statvfs_figures(path):
    st = os.statvfs(path)
    total = st.f_blocks * st.f_bsize
    available = st.f_bavail * st.f_bsize
    return total, total - available, available


def report(*objects):
    return b"[" + b",".join(objects) + b"]\n"


def outside_strings(text):
    """The characters of a JSON text that stand outside string literals."""
    out, in_string, escaped = [], False, False
    for ch in text:
        if in_string:
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                in_string = False
        elif ch == '"':
            in_string = True
        else:
            out.append(ch)
    return "".join(out)


@contextlib.contextmanager
def working_directory(path):
    # The service inherits the directory that relative paths resolve against.
    old = os.getcwd()
    os.chdir(path)
    try:
        yield
    finally:
        os.chdir(old)


class StorageReportTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="orvane-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def fetch(self, svc, target="/storage"):
        """GET a report; checks what every report shares and returns
        (raw body bytes, parsed objects)."""
        with svc.connect() as s:
            s.sendall(b"GET " + target.encode() + b" HTTP/1.1\r\nHost: orvane.test\r\n\r\n")
            status, headers, body = read_response(s)
        self.assertEqual(status, b"HTTP/1.1 200 OK")
        self.assertIn(("Content-Type", "application/json"), headers)
        text = body.decode("utf-8")  # strict: the report is valid UTF-8
        self.assertTrue(text.endswith("]\n"), text[-20:])
        self.assertEqual(text.count("\n"), 1)
        # Compact: only brackets, separators and number characters between
        # the strings, and the one line feed at the very end.
        self.assertRegex(outside_strings(text), r"\A[][{},:0-9.e+-]*\n\Z")
        objects = json.loads(text)
        self.assertIsInstance(objects, list)
        for obj in objects:
            if "error" in obj:
                self.assertEqual(list(obj), KEYS + ["error"])
                self.assertNotEqual(obj["error"], "")
                self.assertEqual([obj[k] for k in KEYS[1:]], [0] * 7)
            else:
                self.assertEqual(list(obj), KEYS)
        return body, objects

    def exact(self, paths, expected_body):
        with Service(env={"STORAGE_PATHS": paths}) as svc:
            body, _ = self.fetch(svc)
        self.assertEqual(body, expected_body)
        return body

    def test_single_comma_gives_two_failed_empty_paths(self):
        expected = (
            b'[{"path":"","totalBytes":0,"usedBytes":0,"availableBytes":0,"totalGB":0,'
            b'"usedGB":0,"availableGB":0,"percentUsed":0,"error":"no such file or directory"},'
            b'{"path":"","totalBytes":0,"usedBytes":0,"availableBytes":0,"totalGB":0,'
            b'"usedGB":0,"availableGB":0,"percentUsed":0,"error":"no such file or directory"}]\n')
        with Service(env={"STORAGE_PATHS": ","}) as svc:
            raw = svc.exchange(b"GET /storage HTTP/1.1\r\nHost: orvane.test\r\n\r\n")
        # Every path failing still answers 200.
        check_answer(self, raw, "HTTP/1.1 200 OK",
                     [("Content-Type", "application/json"),
                      ("Content-Length", str(len(expected)))], expected)

    def test_path_list_is_cut_at_every_comma_and_nothing_else(self):
        missing = os.path.join(self.tmp, "missing").encode()
        other = os.path.join(self.tmp, "other").encode()
        rows = [
            (b",,", [b"", b"", b""]),
            (missing + b",," + other, [missing, b"", other]),
            (b"," + missing, [b"", missing]),
            (missing + b",", [missing, b""]),
            (missing + b"," + missing, [missing, missing]),
            # Blanks belong to the entry; " /" is a relative path that does not exist.
            (missing + b", /", [missing, b" /"]),
            (b" " + missing + b" ", [b" " + missing + b" "]),
            (missing + b";" + other + b":" + other, [missing + b";" + other + b":" + other]),
        ]
        for value, paths in rows:
            with self.subTest(STORAGE_PATHS=value):
                self.exact(value, report(*[failed(p) for p in paths]))

    def test_unset_or_empty_means_root(self):
        for env in ({}, {"STORAGE_PATHS": ""}):
            with self.subTest(env=env), Service(env=env) as svc:
                body, objects = self.fetch(svc)
                self.assertEqual(len(objects), 1)
                self.assertEqual(objects[0]["path"], "/")
                self.assertNotIn("error", objects[0])

    def test_root_then_empty_path(self):
        with Service(env={"STORAGE_PATHS": "/,"}) as svc:
            body, objects = self.fetch(svc)
        self.assertEqual([o["path"] for o in objects], ["/", ""])
        self.assertNotIn("error", objects[0])
        self.assertTrue(body.endswith(b"}," + failed(b"") + b"]\n"), body)

    def test_root_figures_are_consistent(self):
        # "/" may change between any two looks, so its figures are checked
        # against each other and against its fixed size.
        st = os.statvfs("/")
        with Service(env={"STORAGE_PATHS": "/"}) as svc:
            body, (obj,) = self.fetch(svc)
        total, used, available = obj["totalBytes"], obj["usedBytes"], obj["availableBytes"]
        self.assertEqual(total, st.f_blocks * st.f_bsize)
        self.assertEqual(used + available, total)
        self.assertEqual(available % st.f_bsize, 0)
        self.assertEqual(body, report(measured("/", total, used, available)))
        self.assertTrue(0 <= obj["percentUsed"] <= 100)

    def test_figures_match_statvfs(self):
        shm = tempfile.mkdtemp(prefix="orvane-e2e-", dir="/dev/shm")
        self.addCleanup(shutil.rmtree, shm, ignore_errors=True)
        # A file that is not a whole number of pages, so "used" is not round.
        with open(os.path.join(shm, "fill"), "wb") as f:
            f.write(b"\xa5" * (3 * 1024 * 1024 + 1))
        paths = ["/proc", "/sys", shm, os.path.join(shm, "fill"), ".", shm]
        with working_directory(shm), Service(env={"STORAGE_PATHS": ",".join(paths)}) as svc:
            for _ in range(20):
                before = statvfs_figures(shm)
                body, _ = self.fetch(svc)
                after = statvfs_figures(shm)
                if before == after:
                    break
            else:
                self.fail("/dev/shm never held still for one request")
        self.assertGreater(before[1], 0)
        expected = [PROC, PROC.replace(b"/proc", b"/sys")] + [
            measured(p, *before) for p in paths[2:]]
        self.assertEqual(body, report(*expected))

    def test_path_bytes_are_escaped_in_json(self):
        stem = os.path.join(self.tmp, "m").encode()
        cases = [
            (b"<x>&", b"\\u003cx\\u003e\\u0026"),
            (b'"', b'\\"'),
            (b"\\", b"\\\\"),
            (b"a/b'c", b"a/b'c"),
            (b"\t\n\r\x08\x0c", b"\\t\\n\\r\\b\\f"),
            (b"\x1b", b"\\u001b"),
            (b"\x01\x0b\x1f", b"\\u0001\\u000b\\u001f"),
            (b"\x7f", b"\x7f"),
            (b"\xe2\x80\xa8\xe2\x80\xa9", b"\\u2028\\u2029"),
            (b"\xc3\xa9\xef\xbf\xbd\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
             b"\xc3\xa9\xef\xbf\xbd\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"),
            (b"\xff", b"\\ufffd"),
            (b"\x80", b"\\ufffd"),
            (b"\xe2\x80A", b"\\ufffd\\ufffdA"),
            (b"\xc0\xaf", b"\\ufffd\\ufffd"),  # overlong
            (b"\xe0\x80\x80", b"\\ufffd\\ufffd\\ufffd"),  # overlong
            (b"\xed\xa0\x80", b"\\ufffd\\ufffd\\ufffd"),  # surrogate
            (b"\xf4\x90\x80\x80", b"\\ufffd\\ufffd\\ufffd\\ufffd"),  # above U+10FFFF
            (b"\xf8\x88\x80\x80\x80", b"\\ufffd" * 5),
            (b"\xc3", b"\\ufffd"),  # cut short by the end of the path
            (b"\xe2\x82", b"\\ufffd\\ufffd"),
            (b"\xc3<", b"\\ufffd\\u003c"),
        ]
        value = b",".join(stem + raw for raw, _ in cases)
        expected = [failed(stem + escaped) for _, escaped in cases]
        with Service(env={"STORAGE_PATHS": value}) as svc:
            body, objects = self.fetch(svc)
        for (raw, escaped), obj in zip(cases, expected):
            with self.subTest(path=raw):
                self.assertIn(obj, body)
        self.assertEqual(body, report(*expected))
        # The service measured the bytes themselves: a file of that very name is found.
        funny = stem + b"\xff<\x1b"
        os.mkdir(funny)
        with Service(env={"STORAGE_PATHS": funny}) as svc:
            _, (obj,) = self.fetch(svc)
        self.assertNotIn("error", obj)
        self.assertEqual(obj["path"], os.fsdecode(stem) + "\ufffd<\x1b")

    def test_failed_paths_carry_the_text_of_their_error(self):
        regular = os.path.join(self.tmp, "file")
        with open(regular, "w") as f:
            f.write("x")
        loop = os.path.join(self.tmp, "loop")
        os.symlink(loop, loop)
        dangling = os.path.join(self.tmp, "dangling")
        os.symlink(os.path.join(self.tmp, "nowhere"), dangling)
        cases = [
            (os.path.join(self.tmp, "missing"), NOENT),
            (os.path.join(self.tmp, "missing", "deeper"), NOENT),
            ("", NOENT),
            (dangling, NOENT),
            (regular + "/x", b"not a directory"),
            (regular + "/", b"not a directory"),
            (loop, b"too many levels of symbolic links"),
            (os.path.join(self.tmp, "n" * 256), b"file name too long"),
            ("/" + "d/" * 2100, b"file name too long"),
        ]
        value = ",".join(p for p, _ in cases)
        expected = [failed(p.encode(), e) for p, e in cases]
        with Service(env={"STORAGE_PATHS": value}) as svc:
            body, _ = self.fetch(svc)
        for (path, error), obj in zip(cases, expected):
            with self.subTest(path=path[:80], error=error):
                self.assertIn(obj, body)
        self.assertEqual(body, report(*expected))

    def test_unsearchable_directory_gives_permission_denied(self):
        # The locked directory sits in one the service may search, so that
        # it alone stands in the way: the folder itself is measured.
        os.chmod(self.tmp, 0o711)
        locked = os.path.join(self.tmp, "locked")
        os.mkdir(locked, 0)
        path = os.path.join(locked, "x")
        binary, preexec = BIN, None
        if os.geteuid() == 0:
            # Root searches anything; the service must run as someone else,
            # from a copy that user can reach wherever the checkout lives
            # (a clone in /root, which is 0700, say).
            binary = os.path.join(self.tmp, "orvane")
            shutil.copy(BIN, binary)
            os.chmod(binary, 0o755)
            sys.stderr.write("running the service as uid 65534 from a copy, %s\n" % binary)

            def preexec():
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)
        with Service(env={"STORAGE_PATHS": self.tmp + "," + path}, preexec_fn=preexec,
                     binary=binary) as svc:
            body, objects = self.fetch(svc)
        self.assertEqual(objects[0]["path"], self.tmp)
        self.assertNotIn("error", objects[0])
        self.assertTrue(body.endswith(b"," + failed(path.encode(), b"permission denied") + b"]\n"),
                        body)

    def test_same_path_twice_is_measured_twice(self):
        self.exact("/proc,/proc,/proc", report(PROC, PROC, PROC))

    def test_query_makes_no_difference(self):
        with Service(env={"STORAGE_PATHS": "/proc,"}) as svc:
            for target in ("/storage", "/storage?x=1", "/storage?path=/etc&x"):
                with self.subTest(target=target):
                    body, _ = self.fetch(svc, target)
                    self.assertEqual(body, report(PROC, failed(b"")))

    def test_report_over_buffer_size_is_chunked_and_complete(self):
        count = 30
        expected = report(*[PROC] * count)
        self.assertGreater(len(expected), 2048)
        with Service(env={"STORAGE_PATHS": ",".join(["/proc"] * count)}) as svc:
            with svc.connect() as s:
                s.sendall(b"GET /storage HTTP/1.1\r\nHost: orvane.test\r\n\r\n")
                status, headers, body = read_response(s)
            head_raw = svc.exchange(b"HEAD /storage HTTP/1.1\r\nHost: orvane.test\r\n\r\n")
        self.assertEqual(status, b"HTTP/1.1 200 OK")
        self.assertIn(("Transfer-Encoding", "chunked"), headers)
        self.assertNotIn("Content-Length", [k for k, _ in headers])
        self.assertEqual(len(json.loads(body)), count)
        self.assertEqual(body, expected)
        # HEAD gets the head of that GET, chunked coding included, and no body.
        head_status, head_headers, head_body = parse_answer(head_raw)
        self.assertEqual(head_status, "HTTP/1.1 200 OK")
        self.assertEqual([h for h in head_headers if h[0] != "Date"],
                         [h for h in headers if h[0] != "Date"])
        self.assertEqual(head_body, b"")


if __name__ == "__main__":
    unittest.main()
