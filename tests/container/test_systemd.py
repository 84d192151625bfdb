#!/usr/bin/python3
"""The Debian package under a real systemd: a minimal Debian root of this
machine's release with systemd as init (debootstrap, cached in the build
tree), imported into podman and booted; in it the package is installed,
started with its whole sandbox, reconfigured, upgraded over itself, removed
and purged, and the service's answers and the kernel's view of it are
checked at every step.
"""

import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import traceback
from pathlib import Path

import engine
from engine import Checks, Engine

PACKAGES = "systemd,systemd-sysv"
CACHE = engine.BUILD_DIR / "tests" / "container" / "cache"
BOOT_WAIT = 120
# The unit's LimitNOFILE=.
OPEN_FILES = 524288


# --- a Debian root with systemd ---------------------------------------------------

def os_release():
    fields = {}
    for line in Path("/etc/os-release").read_text().splitlines():
        key, _, value = line.partition("=")
        fields[key] = value.strip('"')
    return fields


def host_mirror(suite):
    """The Debian mirror this machine installs its release from."""
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        for stanza in re.split(r"\n\s*\n", Path(path).read_text()):
            fields = dict(re.findall(r"^([A-Za-z-]+):\s*(.*)$", stanza, re.M))
            if "deb" in fields.get("Types", "").split() and suite in fields.get("Suites", "").split():
                return fields["URIs"].split()[0]
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        if os.path.exists(path):
            for line in Path(path).read_text().splitlines():
                words = re.sub(r"\[[^\]]*\]", "", line).split()
                if len(words) >= 3 and words[0] == "deb" and words[2] == suite:
                    return words[1]
    raise RuntimeError("no Debian mirror for %s in this machine's apt sources" % suite)


def unmount_below(path):
    """debootstrap mounts /proc and /sys inside the root it makes and can
    leave them there when it fails."""
    points = [line.split()[4] for line in Path("/proc/self/mountinfo").read_text().splitlines()]
    for point in sorted((p for p in points if p.startswith(str(path) + "/")), reverse=True):
        subprocess.run(["umount", "-l", point], check=False)


def system_root(checks):
    """A tar of a minimal Debian root of this release with systemd, made
    once per build tree."""
    suite = os_release()["VERSION_CODENAME"]
    mirror = host_mirror(suite)
    CACHE.mkdir(parents=True, exist_ok=True)
    tar = CACHE / ("%s-systemd.tar" % suite)
    stamp = CACHE / ("%s-systemd.made-from" % suite)
    made_from = "debootstrap --variant=minbase --include=%s %s %s\n" % (PACKAGES, suite, mirror)
    if tar.exists() and stamp.exists() and stamp.read_text() == made_from:
        checks.note("Debian %s root with systemd from the cache (%s)" % (suite, tar))
        return tar, suite
    start = time.monotonic()
    work = Path(tempfile.mkdtemp(prefix="root-", dir=CACHE))
    try:
        root = work / "root"
        log = CACHE / "debootstrap.log"
        with log.open("w") as out:
            result = subprocess.run(
                ["debootstrap", "--variant=minbase", "--include=" + PACKAGES, suite, str(root), mirror],
                stdout=out, stderr=subprocess.STDOUT, timeout=1800)
        if result.returncode != 0:
            raise RuntimeError("debootstrap failed; the end of %s: %s"
                               % (log, "".join(log.read_text().splitlines(True)[-5:])))
        unmount_below(root)
        for deb in glob.glob(str(root / "var/cache/apt/archives/*.deb")):
            os.unlink(deb)
        subprocess.run(["tar", "-C", str(root), "-cf", str(work / "root.tar"), "."], check=True)
        os.replace(work / "root.tar", tar)
        stamp.write_text(made_from)
    finally:
        unmount_below(work)
        shutil.rmtree(work, ignore_errors=True)
    checks.note("made a Debian %s root with systemd in %.0f s (cached in %s)"
                % (suite, time.monotonic() - start, tar))
    return tar, suite


def build_package():
    out = Path(tempfile.mkdtemp(prefix="orvane-deb-"))
    cpack = os.environ.get("ORVANE_CPACK", "cpack")
    result = subprocess.run([cpack, "-G", "DEB", "-B", str(out)], cwd=engine.BUILD_DIR,
                            capture_output=True, text=True, timeout=600)
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    deb = out / ("orvane_%s_%s.deb" % (engine.VERSION, arch))
    if result.returncode != 0 or not deb.exists():
        raise RuntimeError("cpack did not make %s: %s" % (deb.name, result.stdout + result.stderr))
    # Only the package goes into the container.
    shutil.rmtree(out / "_CPack_Packages", ignore_errors=True)
    return out, deb.name


# --- the booted system ------------------------------------------------------------

class System:
    """The booted container, reached through its init's PID."""

    def __init__(self, init_pid):
        self.init_pid = init_pid

    def sh(self, command, check=True, timeout=300):
        # nsenter with the init's root and working folder, not podman exec:
        # where runc cannot pivot into the container's root (below a chroot)
        # it enters it with chroot, and podman exec then runs its command in
        # the namespaces' root, outside the container.
        result = subprocess.run(
            ["nsenter", "--target", str(self.init_pid), "--all", "--root", "--wd",
             "env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8", "sh", "-c", command],
            capture_output=True, text=True, timeout=timeout)
        if check and result.returncode != 0:
            raise RuntimeError("in the container, %r failed (%d): %s"
                               % (command, result.returncode, (result.stdout + result.stderr).strip()))
        return result

    def out(self, command):
        return self.sh(command, check=False).stdout.strip()

    def wait_booted(self):
        """The state systemd settles in; it answers nothing until its bus
        is up."""
        end = time.monotonic() + BOOT_WAIT
        while True:
            state = self.out("systemctl is-system-running --wait")
            if state in ("running", "degraded", "maintenance", "stopping") or time.monotonic() > end:
                return state
            time.sleep(0.5)

    def unit(self, prop):
        return self.out("systemctl show -p %s --value orvane" % prop)

    def open_files(self, pid):
        """(soft, hard) limit on open files of a process in the container."""
        for line in self.sh("cat /proc/%s/limits" % pid).stdout.splitlines():
            if line.startswith("Max open files"):
                return tuple(int(n) for n in line.split()[3:5])
        raise RuntimeError("no open-file limit for %s" % pid)

    def status_of(self, pid):
        return engine.parse_status(self.sh("cat /proc/%s/status" % pid).stdout)

    def host_path(self, path):
        """The container's `path` as this process reaches it."""
        return "/proc/%d/root%s" % (self.init_pid, path)

    def get(self, port, path, host="127.0.0.1"):
        return engine.http_get(self.init_pid, port, path, host=host)

    def wait_started(self, port, host="127.0.0.1"):
        """Waits for the unit's new main process to say it runs and to answer;
        returns its PID (in the container)."""
        end = time.monotonic() + engine.START_WAIT
        line = "Orvane running on %s" % ("%s:%d" % (host, port) if host else ":%d" % port)
        while True:
            pid = self.unit("MainPID")
            if pid not in ("", "0"):
                said = self.out("journalctl -o cat _PID=%s" % pid)
                if line in said.splitlines() and "status" in self.get(port, "/health", host or "127.0.0.1"):
                    return pid
            if time.monotonic() > end:
                raise RuntimeError("orvane did not start: %s; its journal: %s" % (
                    self.out("systemctl status orvane --no-pager"),
                    self.out("journalctl -u orvane -o cat --no-pager | tail -20")))
            time.sleep(0.2)


def check_running(system, pid, port, expected, checks, what, host="127.0.0.1"):
    """The unit's main process: sandboxed, answering /health, and its
    report matching statvfs inside the container."""
    status = system.status_of(pid)
    uids = set(status["Uid"].split())
    problems = engine.confinement_problems(status)
    (uid,) = uids if len(uids) == 1 else (None,)
    # systemd's dynamic users are taken from 61184-65519.
    if uid is None or not 61184 <= int(uid) <= 65519 or status["Gid"].split() != [uid] * 4:
        problems.insert(0, "Uid %s Gid %s" % (status["Uid"], status["Gid"]))
    checks.ok(not problems, "%s: runs as dynamic user %s, no capabilities, no new privileges, "
              "seccomp filter" % (what, uid), ", ".join(problems))
    # The unit's LimitNOFILE=, soft and hard, as far as the container lets
    # systemd go (its own hard limit).
    init_hard = system.open_files(1)[1]
    want = [min(OPEN_FILES, init_hard)] * 2
    unit_says = [system.unit("LimitNOFILESoft"), system.unit("LimitNOFILE")]
    limits = system.open_files(pid)
    checks.ok(list(limits) == want and unit_says == [str(OPEN_FILES)] * 2,
              "%s: may open %d descriptors, soft and hard (the unit's soft and hard limits %s; the "
              "container's init may open %d)" % (what, want[0], "/".join(unit_says), init_hard),
              repr(limits))
    health = system.get(port, "/health", host)
    checks.ok(health.get("status") == 200 and health.get("body") == "OK",
              "%s: GET /health answers 200 OK" % what, repr(health))

    def fetch():
        answer = system.get(port, "/storage", host)
        if answer.get("status") != 200:
            raise RuntimeError("GET /storage: %r" % answer)
        return json.loads(answer["body"])
    engine.compare_report(fetch, [(p, system.host_path(w) if w.startswith("/") else w)
                                  for p, w in expected],
                          checks, "%s: the report of %s matches statvfs in the container"
                          % (what, ",".join(p for p, _ in expected)))


def lifecycle(eng, root_tar, suite, deb_dir, deb, checks):
    image = "localhost/%s-root:%s" % (eng.prefix, suite)
    eng.record("image", image)
    eng.podman("import", str(root_tar), image)
    name = eng.name("systemd")
    eng.record("container", name)
    eng.podman("run", "--detach", "--name", name, "--systemd=always", "--network", "none",
               "--volume", "%s:/deb:ro" % deb_dir, image, "/lib/systemd/systemd")
    system = System(eng.pid(name))
    state = system.wait_booted()
    checks.ok(state == "running", "systemd booted: is-system-running says %r" % state,
              system.out("systemctl --failed --no-pager"))

    # --- install: enabled and started with the sandbox -------------------------
    system.sh("DEBIAN_FRONTEND=noninteractive apt-get install -y -q /deb/%s </dev/null" % deb)
    checks.ok(system.out("dpkg-query -W -f='${Status} ${Version}' orvane")
              == "install ok installed " + engine.VERSION, "apt-get installed orvane " + engine.VERSION)
    enabled, active = system.out("systemctl is-enabled orvane"), system.out("systemctl is-active orvane")
    checks.ok((enabled, active) == ("enabled", "active"),
              "after installing, the unit is %s and %s" % (enabled, active))
    pid = system.wait_started(6060, host=None)
    checks.ok(True, "install: the start-up line 'Orvane running on :6060' is in the journal")
    checks.note("booted and installed")
    security = system.out("systemd-analyze security orvane --no-pager | tail -1")
    level = re.search(r"exposure level for orvane\.service: ([0-9.]+)", security)
    checks.ok(level is not None and float(level.group(1)) <= 2.0,
              "systemd-analyze security on the live unit: %s" % (level.group(1) if level else security))
    check_running(system, pid, 6060, [("/", "/")], checks, "install")

    # The private /tmp: a folder of the container's /tmp, same file system.
    service_mounts = engine.mount_options(text=system.sh("cat /proc/%s/mountinfo" % pid).stdout)
    container_mounts = engine.mount_options(text=system.sh("cat /proc/1/mountinfo").stdout)
    tmp, host_tmp = service_mounts.get("/tmp"), container_mounts.get("/tmp")
    checks.ok(tmp is not None and host_tmp is not None and tmp[4] == host_tmp[4]
              and re.match(r"/systemd-private-[^/]+-orvane\.service-[^/]+/tmp$", tmp[3]),
              "the service's /tmp is %s of the container's /tmp (device %s)"
              % (tmp and tmp[3], host_tmp and host_tmp[4]), "service: %r, container: %r" % (tmp, host_tmp))

    # --- a settings change takes effect on restart ---------------------------------
    system.sh("printf 'PORT=127.0.0.1:7070\\nSTORAGE_PATHS=/,/tmp,/var/tmp,/root/x\\n' >>/etc/default/orvane"
              " && systemctl restart orvane")
    new_pid = system.wait_started(7070)
    checks.ok(new_pid != pid, "restart after editing /etc/default/orvane: new main process %s" % new_pid)
    old = system.get(6060, "/health")
    checks.ok("error" in old, "the old port 6060 no longer answers", repr(old))
    settings = [("/", "/"), ("/tmp", "/tmp"), ("/var/tmp", "/var/tmp"), ("/root/x", "permission denied")]
    check_running(system, new_pid, 7070, settings, checks, "restart")

    # --- upgrade over itself: restarted, settings kept -----------------------------
    system.sh("DEBIAN_FRONTEND=noninteractive dpkg -i /deb/%s </dev/null" % deb)
    upgraded_pid = system.wait_started(7070)
    checks.ok(upgraded_pid != new_pid and system.out("systemctl is-enabled orvane") == "enabled",
              "upgrade over itself: the unit was restarted (main process %s) and stays enabled"
              % upgraded_pid)
    checks.ok("STORAGE_PATHS=/,/tmp,/var/tmp,/root/x" in system.out("cat /etc/default/orvane"),
              "upgrade over itself: the edited /etc/default/orvane is kept")
    check_running(system, upgraded_pid, 7070, settings, checks, "upgrade")

    # --- remove: stopped and masked, settings kept ------------------------------
    system.sh("DEBIAN_FRONTEND=noninteractive apt-get remove -y -q orvane </dev/null")
    status = system.out("dpkg-query -W -f='${Status}' orvane")
    active, enabled = system.out("systemctl is-active orvane"), system.out("systemctl is-enabled orvane")
    gone = system.get(7070, "/health")
    checks.ok(status == "deinstall ok config-files" and active != "active" and enabled == "masked"
              and "error" in gone and system.sh("test -e /usr/bin/orvane", check=False).returncode != 0
              and system.sh("test -f /etc/default/orvane", check=False).returncode == 0,
              "remove: package %r, unit %s and %s, port 7070 closed, binary gone, settings kept"
              % (status, active, enabled), repr(gone))

    # --- purge: nothing left --------------------------------------------------------
    system.sh("DEBIAN_FRONTEND=noninteractive apt-get purge -y -q orvane </dev/null")
    left = system.out("dpkg-query -W -f='${Status}' orvane 2>/dev/null; "
                      "ls -d /etc/default/orvane /etc/systemd/system/orvane.service "
                      "/etc/systemd/system/*.wants/orvane.service "
                      "/var/lib/systemd/deb-systemd-helper-*/orvane.service* "
                      "/var/lib/systemd/deb-systemd-helper-enabled/*/orvane.service 2>/dev/null")
    checks.ok(left in ("", "unknown ok not-installed"),
              "purge: no package state, settings, mask, enablement link or helper state left", left)
    state = system.sh("systemctl is-system-running", check=False).stdout.strip()
    checks.ok(state == "running", "after purge systemd is still %r (no failed unit)" % state,
              system.out("systemctl --failed --no-pager"))


def main():
    engine.skip_unless_possible("container.systemd", user_namespaces=True)
    for tool in ("podman", "runc", "nsenter", "debootstrap"):
        if not shutil.which(tool):
            print("missing %s: bash scripts/deps.sh container installs it" % tool)
            return 1
    checks = Checks()
    eng = Engine("systemd")
    deb_dir = None
    start = time.monotonic()
    try:
        root_tar, suite = system_root(checks)
        deb_dir, deb = build_package()
        lifecycle(eng, root_tar, suite, deb_dir, deb, checks)
    except Exception:
        traceback.print_exc()
        checks.ok(False, "the test ran to its end")
    finally:
        eng.cleanup()
        if deb_dir:
            shutil.rmtree(deb_dir, ignore_errors=True)
    checks.note("took %.0f s" % (time.monotonic() - start))
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
