"""What the container tests share: podman with the settings these machines
need, a record of everything a run creates (removed at the end, and by the
next run if this one was killed), HTTP requests sent from inside a
container's network namespace, the report compared with statvfs, and what
the kernel says about a process's credentials and mounts.

The containers get a network namespace of their own with only a loopback
interface (podman's network "none"): the service listens on the port its
settings name without meeting whatever listens on the host, and requests
reach it through nsenter.
"""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE_DIR = Path(os.environ.get("ORVANE_SOURCE_DIR") or HERE.parents[1])
BUILD_DIR = Path(os.environ.get("ORVANE_BUILD_DIR") or SOURCE_DIR / "build" / "release")
VERSION = os.environ.get("ORVANE_VERSION", "")
SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests

# runc, not crun: crun refuses hybrid cgroup layouts. podman's default
# open-files and process limits are above what some hosts allow a
# container, and then no container starts at all.
CONTAINERS_CONF = HERE / "containers.conf"

# A check's own limits on waiting, not figures it measures.
START_WAIT = 60.0
HTTP_TIMEOUT = 10.0


def unmet_preconditions(user_namespaces=False):
    """Why containers cannot run here as the test needs them, or an empty
    list. Decided from the mount table (and one unshare) before podman is
    ever called, because its storage leaves mounts behind where it fails
    halfway."""
    if os.geteuid() != 0:
        return ["needs root: the tests enter the containers' namespaces and read their processes"]
    reasons = []
    mounts = [(line.split(" - ")[0].split()[4], line.split(" - ")[1].split()[0])
              for line in Path("/proc/self/mountinfo").read_text().splitlines()]
    if "/" not in {point for point, _ in mounts}:
        reasons.append(
            "the root directory is not a mount point (a chroot): podman's storage remounts / "
            "when it unpacks an image ('remount /, flags: 0x44000: invalid argument') and "
            "runc needs / to be a mount to enter a container's root")
    if not any(point.startswith("/sys/fs/cgroup") and fstype in ("cgroup", "cgroup2")
               for point, fstype in mounts):
        reasons.append("no cgroup file system is mounted below /sys/fs/cgroup (in a chroot, /sys "
                       "bound without --rbind), so runc cannot give a container its cgroups")
    if user_namespaces and subprocess.run(["unshare", "--user", "true"],
                                          capture_output=True).returncode != 0:
        reasons.append(
            "the kernel refuses this process a user namespace (it does so in a chroot, where "
            "runc, unable to pivot into a container's root, enters it by chroot too; or "
            "user.max_user_namespaces is 0), and the unit's PrivateUsers=yes needs one in the "
            "container")
    return reasons


def skip_unless_possible(name, user_namespaces=False):
    reasons = unmet_preconditions(user_namespaces)
    if reasons:
        print("SKIPPED %s: it cannot run here: %s." % (name, "; and ".join(reasons)))
        sys.exit(SKIP)


class Checks:
    """Counts checks and failures; each line says what was compared."""

    def __init__(self):
        self.passed = 0
        self.failed = []
        self.start = time.monotonic()

    def _say(self, text):
        print("[%4.0f s] %s" % (time.monotonic() - self.start, text), flush=True)

    def ok(self, condition, what, detail=""):
        if condition:
            self.passed += 1
            self._say("ok: " + what)
        else:
            self.failed.append(what)
            self._say("FAIL: %s%s" % (what, (": " + detail) if detail else ""))
        return condition

    def note(self, text):
        self._say("note: " + text)

    def finish(self):
        print("%d checks passed, %d failed" % (self.passed, len(self.failed)))
        for f in self.failed:
            print("  failed: " + f)
        return 1 if self.failed else 0


class Engine:
    """podman with this directory's containers.conf, and a ledger of what it
    created. The ledger lives in the build tree, so a run that was killed
    before cleaning up is cleaned up by the next one."""

    def __init__(self, name):
        self.env = dict(os.environ, CONTAINERS_CONF=str(CONTAINERS_CONF))
        self.prefix = "orvane-test-%s-%d" % (name, os.getpid())
        state = BUILD_DIR / "tests" / "container"
        state.mkdir(parents=True, exist_ok=True)
        self.ledger = state / ("%s.created" % name)
        self.created = []
        self._remove_leftovers()
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    def podman(self, *args, check=True, timeout=600, input=None):
        result = subprocess.run(["podman", *args], env=self.env, capture_output=True, text=True,
                                timeout=timeout, input=input)
        if check and result.returncode != 0:
            raise RuntimeError("podman %s failed (%d): %s" % (
                " ".join(args), result.returncode, (result.stderr or result.stdout).strip()))
        return result

    def name(self, what):
        return "%s-%s" % (self.prefix, what)

    def record(self, kind, ref):
        """kind: container, pod or image; ref: the name or tag it was given."""
        self.created.append((kind, ref))
        with self.ledger.open("a") as f:
            f.write("%s %s\n" % (kind, ref))

    def _remove(self, entries):
        # Containers before pods before images: each holds the next.
        order = {"container": 0, "pod": 1, "image": 2}
        for kind, ref in sorted(entries, key=lambda e: order[e[0]]):
            if kind == "container":
                self.podman("rm", "--force", "--time", "0", "--ignore", ref, check=False)
            elif kind == "pod":
                self.podman("pod", "rm", "--force", "--time", "0", "--ignore", ref, check=False)
            elif kind == "image":
                # Untags only when the same image has other names too.
                if self.podman("image", "exists", ref, check=False).returncode == 0:
                    result = self.podman("rmi", ref, check=False)
                    if result.returncode != 0:
                        print("cleanup: podman rmi %s: %s" % (ref, result.stderr.strip()))

    def _remove_leftovers(self):
        if not self.ledger.exists():
            return
        entries = [tuple(line.split(" ", 1)) for line in self.ledger.read_text().splitlines()
                   if " " in line]
        if entries:
            print("cleanup: removing what an earlier run left: " +
                  ", ".join(ref for _, ref in entries))
            self._remove(entries)
        self.ledger.unlink()

    def cleanup(self):
        self._remove(reversed(self.created))
        self.created = []
        if self.ledger.exists():
            self.ledger.unlink()

    def pid(self, container):
        return int(self.podman("inspect", "--format", "{{.State.Pid}}", container).stdout)

    def wait_for_line(self, container, line, deadline=START_WAIT):
        """Waits until the container's output holds `line`; returns the
        output, or raises with it when the container stops or time runs out."""
        end = time.monotonic() + deadline
        while True:
            logs = self.podman("logs", container, check=False)
            output = logs.stdout + logs.stderr
            if line in output.splitlines():
                return output
            running = self.podman("inspect", "--format", "{{.State.Running}}", container,
                                  check=False).stdout.strip()
            if running != "true" or time.monotonic() > end:
                raise RuntimeError("no %r from %s (running: %s); its output: %r"
                                   % (line, container, running, output))
            time.sleep(0.2)


# --- requests from inside a network namespace --------------------------------

_CLIENT = r"""
import http.client, json, sys
host, port, path, timeout = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
try:
    c = http.client.HTTPConnection(host, port, timeout=timeout)
    c.request("GET", path)
    r = c.getresponse()
    print(json.dumps({"status": r.status, "headers": dict(r.getheaders()),
                      "body": r.read().decode("utf-8", "replace")}))
except OSError as e:
    print(json.dumps({"error": "%s: %s" % (type(e).__name__, e)}))
"""


def http_get(netns_pid, port, path, host="127.0.0.1", timeout=HTTP_TIMEOUT):
    """GET from inside the network namespace of process `netns_pid`: a dict
    with status, headers and body, or with the error."""
    result = subprocess.run(
        ["nsenter", "--net=/proc/%d/ns/net" % netns_pid, sys.executable, "-c", _CLIENT,
         host, str(port), path, str(timeout)],
        capture_output=True, text=True, timeout=timeout + 20)
    if result.returncode != 0:
        return {"error": "nsenter: " + result.stderr.strip()}
    return json.loads(result.stdout)


def wait_answering(netns_pid, port, deadline=START_WAIT):
    end = time.monotonic() + deadline
    while True:
        answer = http_get(netns_pid, port, "/health")
        if "status" in answer or time.monotonic() > end:
            return answer
        time.sleep(0.2)


# --- the report against statvfs ---------------------------------------------

def compare_report(fetch, expected, checks, what, rounds=5):
    """fetch() returns the parsed report. expected: (path, where) pairs in
    report order, where is the host-side path whose statvfs the entry must
    match, or an error text the entry must carry. The sizes must match
    exactly; the free space on a busy file system moves, so it must lie
    between statvfs just before and just after the request, and the whole
    comparison is tried again a few times when it does not."""
    last = None
    for _ in range(rounds):
        before = {w: os.statvfs(w) for _, w in expected if w.startswith("/")}
        report = fetch()
        after = {w: os.statvfs(w) for _, w in expected if w.startswith("/")}
        problems = []
        if [e.get("path") for e in report] != [p for p, _ in expected]:
            problems.append("paths %r, expected %r" % ([e.get("path") for e in report],
                                                      [p for p, _ in expected]))
        else:
            for entry, (path, where) in zip(report, expected):
                problems += _entry_problems(entry, path, where, before.get(where), after.get(where))
        if not problems:
            figures = ", ".join(
                "%s: %d of %d bytes free" % (e["path"], e["availableBytes"], e["totalBytes"])
                if "error" not in e else "%s: %s" % (e["path"], e["error"]) for e in report)
            return checks.ok(True, "%s (%s)" % (what, figures))
        last = problems
        time.sleep(0.5)
    return checks.ok(False, what, "; ".join(last))


def _entry_problems(entry, path, where, before, after):
    if not where.startswith("/"):
        zero = all(entry.get(k) == 0 for k in ("totalBytes", "usedBytes", "availableBytes",
                                               "totalGB", "usedGB", "availableGB", "percentUsed"))
        if entry.get("error") != where or not zero:
            return ["%s: expected error %r with every figure 0, got %r" % (path, where, entry)]
        return []
    if "error" in entry:
        return ["%s: error %r" % (path, entry["error"])]
    sizes = {s.f_blocks * s.f_bsize for s in (before, after)}
    frees = sorted(s.f_bavail * s.f_bsize for s in (before, after))
    total, avail, used = entry["totalBytes"], entry["availableBytes"], entry["usedBytes"]
    problems = []
    if len(sizes) != 1 or total not in sizes:
        problems.append("%s: totalBytes %d, statvfs of %s says %s" % (path, total, where, sizes))
    if not frees[0] <= avail <= frees[1]:
        problems.append("%s: availableBytes %d, statvfs of %s says %d..%d"
                        % (path, avail, where, frees[0], frees[1]))
    if used != total - avail:
        problems.append("%s: usedBytes %d is not total - available" % (path, used))
    for key, value in (("totalGB", total), ("usedGB", used), ("availableGB", avail)):
        if entry[key] != value / 2**30:
            problems.append("%s: %s %r, expected %r" % (path, key, entry[key], value / 2**30))
    percent = used / total * 100 if total else 0
    if abs(entry["percentUsed"] - percent) > 1e-9 * max(1.0, percent):
        problems.append("%s: percentUsed %r, expected %r" % (path, entry["percentUsed"], percent))
    return problems


# --- what the kernel says about a process -----------------------------------

def parse_status(text):
    fields = {}
    for line in text.splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.strip()
    return fields


def process_status(pid):
    return parse_status(Path("/proc/%d/status" % pid).read_text())


def confinement_problems(status):
    """What is wrong with a process that should hold no capability in any
    set, be unable to gain privileges and run under a seccomp filter, from
    the fields of its /proc/PID/status."""
    problems = []
    for cap in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
        if int(status[cap], 16) != 0:
            problems.append("%s %s" % (cap, status[cap]))
    if status.get("NoNewPrivs") != "1":
        problems.append("NoNewPrivs %s" % status.get("NoNewPrivs"))
    if status.get("Seccomp") != "2":
        problems.append("Seccomp %s (2 is a filter)" % status.get("Seccomp"))
    return problems


def check_confined(pid, uid, gid, checks, what):
    """The process runs as uid:gid (real, effective, saved, file system)
    and is confined as confinement_problems wants."""
    s = process_status(pid)
    problems = confinement_problems(s)
    if s["Uid"].split() != [str(uid)] * 4 or s["Gid"].split() != [str(gid)] * 4:
        problems.insert(0, "Uid %s Gid %s" % (s["Uid"], s["Gid"]))
    return checks.ok(not problems, "%s: uid %d gid %d, no capabilities, no new privileges, "
                     "seccomp filter" % (what, uid, gid), ", ".join(problems))


def mount_options(pid=None, text=None):
    """Mount point -> (per-mount options, propagation fields, file system
    type, the folder of its file system it shows, device) of the last
    mount at each point, as the process sees them (or as `text`, a
    mountinfo, says)."""
    mounts = {}
    if text is None:
        text = Path("/proc/%d/mountinfo" % pid).read_text()
    for line in text.splitlines():
        head, _, tail = line.partition(" - ")
        f = head.split()
        mounts[f[4]] = (f[5].split(","), f[6:], tail.split()[0], f[3], f[2])
    return mounts


def children(pid):
    path = Path("/proc/%d/task/%d/children" % (pid, pid))
    return [int(c) for c in path.read_text().split()]
