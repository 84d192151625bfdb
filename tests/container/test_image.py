#!/usr/bin/python3
"""The image packaging/container/build-image.sh builds, run the way
examples/kubernetes/daemonset.yaml runs it: first with `podman run` and the
pod's settings spelled out as options, then by `podman kube play` of a Pod
made from the DaemonSet's template. Both times the kernel's view of the
service process is checked (user, capabilities, privileges, seccomp,
read-only mounts, cgroup limits), and its answers: the start-up line,
/health, and the report against statvfs of the same host paths.
"""

import copy
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import traceback
from pathlib import Path

import engine
from engine import Checks, Engine

MANIFEST = engine.SOURCE_DIR / "examples" / "kubernetes" / "daemonset.yaml"
BUILD_SCRIPT = engine.SOURCE_DIR / "packaging" / "container" / "build-image.sh"
LIBRARY_DIRS = ["/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64",
                "/lib", "/usr/lib"]


# --- the manifest ------------------------------------------------------------

def quantity(text):
    """A Kubernetes quantity: memory in bytes, or CPUs."""
    units = {"Ki": 2**10, "Mi": 2**20, "Gi": 2**30, "k": 10**3, "M": 10**6, "G": 10**9, "m": 1e-3}
    m = re.fullmatch(r"([0-9.]+)([A-Za-z]*)", str(text))
    if not m or (m.group(2) and m.group(2) not in units):
        raise ValueError("cannot read the quantity %r" % text)
    return float(m.group(1)) * units.get(m.group(2), 1)


class PodSettings:
    """The settings of the DaemonSet's one container that a container engine
    applies. A setting this class does not know stops the test instead of
    being left out of what it runs."""

    KNOWN_POD_SC = {"runAsNonRoot", "runAsUser", "runAsGroup", "seccompProfile"}
    KNOWN_CONTAINER_SC = {"runAsNonRoot", "runAsUser", "runAsGroup", "readOnlyRootFilesystem",
                          "allowPrivilegeEscalation", "capabilities"}

    def __init__(self, daemonset):
        self.template = daemonset["spec"]["template"]
        spec = self.template["spec"]
        (self.container,) = spec["containers"]
        c = self.container
        pod_sc, sc = spec.get("securityContext", {}), c.get("securityContext", {})
        unknown = (set(pod_sc) - self.KNOWN_POD_SC) | (set(sc) - self.KNOWN_CONTAINER_SC)
        if unknown:
            raise ValueError("the test does not apply these securityContext settings: %s"
                             % sorted(unknown))
        if pod_sc.get("seccompProfile", {}).get("type", "RuntimeDefault") != "RuntimeDefault":
            raise ValueError("only the RuntimeDefault seccomp profile is applied by the test")
        self.uid = sc.get("runAsUser", pod_sc.get("runAsUser"))
        self.gid = sc.get("runAsGroup", pod_sc.get("runAsGroup"))
        self.non_root = sc.get("runAsNonRoot", pod_sc.get("runAsNonRoot", False))
        self.read_only = sc.get("readOnlyRootFilesystem", False)
        self.no_new_privileges = sc.get("allowPrivilegeEscalation", True) is False
        self.cap_drop = sc.get("capabilities", {}).get("drop", [])
        self.cap_add = sc.get("capabilities", {}).get("add", [])
        self.env = {e["name"]: e["value"] for e in c.get("env", [])}
        self.ports = {p["name"]: p["containerPort"] for p in c.get("ports", [])}
        volumes = {v["name"]: v for v in spec.get("volumes", [])}
        self.mounts = []
        for m in c.get("volumeMounts", []):
            v = volumes[m["name"]]
            if "hostPath" not in v:
                raise ValueError("the test applies hostPath volumes only, not %r" % v)
            self.mounts.append({"host": v["hostPath"]["path"], "at": m["mountPath"],
                                "read_only": m.get("readOnly", False),
                                "propagation": m.get("mountPropagation", "None")})
        limits = c.get("resources", {}).get("limits", {})
        self.memory = int(quantity(limits["memory"])) if "memory" in limits else None
        self.cpus = quantity(limits["cpu"]) if "cpu" in limits else None
        port = self.env.get("PORT", "6060")
        if not port.isdigit():
            raise ValueError("the test expects PORT to be a port number, not %r" % port)
        self.port = int(port)
        self.startup_line = "Orvane running on :%d" % self.port

    def podman_run_options(self, env):
        propagation = {"None": "rprivate", "HostToContainer": "rslave", "Bidirectional": "rshared"}
        opts = ["--user", "%d:%d" % (self.uid, self.gid)]
        if self.read_only:
            opts.append("--read-only")
        if self.no_new_privileges:
            opts += ["--security-opt", "no-new-privileges"]
        opts += ["--cap-drop=" + c.lower() for c in self.cap_drop]
        opts += ["--cap-add=" + c.lower() for c in self.cap_add]
        for m in self.mounts:
            opts += ["--volume", "%s:%s:%s,%s" % (m["host"], m["at"], "ro" if m["read_only"] else "rw",
                                                   propagation[m["propagation"]])]
        for name, value in env.items():
            opts += ["--env", "%s=%s" % (name, value)]
        if self.memory:
            opts += ["--memory", str(self.memory)]
        if self.cpus:
            opts += ["--cpus", str(self.cpus)]
        return opts

    def host_path(self, path):
        """The host path that a path inside the container shows, or None."""
        for m in self.mounts:
            at = m["at"].rstrip("/")
            if path == at or path.startswith(at + "/"):
                return os.path.join(m["host"], path[len(at):].lstrip("/")).rstrip("/") or "/"
        return None

    def container_path(self, host_path):
        for m in self.mounts:
            host = m["host"].rstrip("/")
            if host_path.startswith(host + "/"):
                return m["at"].rstrip("/") + host_path[len(host):]
        raise ValueError("%s is not below a host mount" % host_path)


# --- the image -----------------------------------------------------------------

def build_image(eng, tag):
    eng.record("image", tag)
    result = subprocess.run(["bash", str(BUILD_SCRIPT), "--no-build", "--tag", tag, str(engine.BUILD_DIR)],
                            env=eng.env, capture_output=True, text=True, timeout=600)
    if result.returncode != 0:
        raise RuntimeError("build-image.sh failed: " + result.stdout + result.stderr)
    print(result.stdout.strip())
    if result.stderr.strip():
        print(result.stderr.strip())


def image_env():
    values = {}
    for line in (engine.BUILD_DIR / "packaging" / "image.env").read_text().splitlines():
        key, _, value = line.partition("=")
        values[key] = value
    return values


def elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def readelf(*args):
    return subprocess.run(["readelf", "--wide", *args], capture_output=True, text=True,
                          check=True).stdout


def check_image_contents(eng, tag, checks):
    """Every file is a program, a library one of them loads, or a licence
    file; every library is loaded by something; every library a program
    or library asks for is there."""
    root = Path(eng.podman("image", "mount", tag).stdout.strip())
    try:
        files = {}
        for dirpath, _, names in os.walk(root):
            for n in names:
                p = Path(dirpath) / n
                files["/" + str(p.relative_to(root))] = p
        problems, needed_by = [], {}
        libraries = {f for f, p in files.items() if not p.is_symlink() and elf(p) and ".so" in f}
        programs = {f for f, p in files.items() if not p.is_symlink() and elf(p)} - libraries
        for f in sorted(programs | libraries):
            dynamic = readelf("-d", str(files[f]))
            wanted = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
            interp = re.search(r"Requesting program interpreter: ([^\]]+)\]", readelf("-l", str(files[f])))
            if interp:
                wanted_paths = [interp.group(1)]
            else:
                wanted_paths = []
            for name in wanted:
                found = [d + "/" + name for d in LIBRARY_DIRS if d + "/" + name in files]
                if not found:
                    problems.append("%s needs %s, which is not in the image" % (f, name))
                wanted_paths += found[:1]
            for w in wanted_paths:
                if w not in files:
                    problems.append("%s needs %s, which is not in the image" % (f, w))
                needed_by.setdefault(w, []).append(f)
        for lib in sorted(libraries):
            if lib not in needed_by:
                problems.append("%s is loaded by nothing" % lib)
        others = sorted(set(files) - programs - libraries)
        for f in others:
            if not re.fullmatch(r"/usr/share/doc/[^/]+/copyright", f):
                problems.append("unexpected file " + f)
        if "/usr/share/doc/orvane/copyright" not in files:
            problems.append("no /usr/share/doc/orvane/copyright")
        if re.search(r"\] \.(symtab|debug_info)\b", readelf("-S", str(files["/usr/bin/orvane"]))):
            problems.append("/usr/bin/orvane is not stripped")
        size = sum(p.stat().st_size for p in files.values() if not p.is_symlink())
        checks.ok(not problems,
                  "image holds exactly the programs %s, the %d libraries they load and %d licence "
                  "files (%d bytes)" % (sorted(programs), len(libraries), len(others), size),
                  "; ".join(problems))
    finally:
        eng.podman("image", "unmount", tag, check=False)


def check_image(eng, tag, settings, checks):
    inspect = json.loads(eng.podman("image", "inspect", tag).stdout)[0]
    config = inspect["Config"]
    labels = config.get("Labels") or {}
    want = {
        "org.opencontainers.image.version": engine.VERSION,
        "org.opencontainers.image.licenses": "MIT",
        "org.opencontainers.image.source": image_env()["ORVANE_SOURCE_URL"],
        "org.opencontainers.image.title": "orvane",
    }
    wrong = {k: labels.get(k) for k, v in want.items() if labels.get(k) != v}
    revision = labels.get("org.opencontainers.image.revision")
    head = subprocess.run(["git", "-C", str(engine.SOURCE_DIR), "rev-parse", "HEAD"],
                          capture_output=True, text=True).stdout.strip() if shutil.which("git") else None
    if revision is not None and revision != head:
        wrong["org.opencontainers.image.revision"] = revision
    checks.ok(not wrong, "labels: version %s, licence MIT, source %s, revision %s"
              % (engine.VERSION, want["org.opencontainers.image.source"],
                 revision or "(none: uncommitted changes or no git)"), "wrong: %r" % wrong)

    user = config.get("User", "")
    checks.ok(user == "%d:%d" % (settings.uid, settings.gid) and user.split(":")[0] != "0",
              "image user %s: numeric and not root, as runAsNonRoot needs, and the pod's user" % user)
    checks.ok(config.get("Entrypoint") == ["/usr/bin/tini", "--", "/usr/bin/orvane"],
              "entry point runs the service under tini", repr(config.get("Entrypoint")))
    check_image_contents(eng, tag, checks)

    # What a registry stores and nodes pull: the compressed layers.
    with tempfile.TemporaryDirectory(prefix="orvane-image-") as out:
        eng.podman("save", "--format", "docker-dir", "--compress", "--output", out + "/d", tag)
        manifest = json.loads(Path(out, "d", "manifest.json").read_text())
        compressed = sum(layer["size"] for layer in manifest["layers"])
    checks.note("image size: %d bytes unpacked, %d bytes in %d compressed layer(s)"
                % (inspect["Size"], compressed, len(manifest["layers"])))


# --- a running pod -------------------------------------------------------------

def cgroup_limits(pid):
    """(memory limit in bytes, CPU quota in CPUs) of the process's cgroup,
    from the cgroup files themselves (version 1 or 2)."""
    memory = cpus = None
    for line in Path("/proc/%d/cgroup" % pid).read_text().splitlines():
        _, controllers, path = line.split(":", 2)
        if "memory" in controllers.split(","):
            memory = int(Path("/sys/fs/cgroup/memory" + path, "memory.limit_in_bytes").read_text())
        if "cpu" in controllers.split(","):
            base = Path("/sys/fs/cgroup/cpu" + path)
            quota = int((base / "cpu.cfs_quota_us").read_text())
            cpus = quota / int((base / "cpu.cfs_period_us").read_text()) if quota > 0 else None
        if controllers == "" and Path("/sys/fs/cgroup/cgroup.controllers").exists():
            base = Path("/sys/fs/cgroup" + path)
            text = (base / "memory.max").read_text().strip()
            memory = None if text == "max" else int(text)
            quota, period = (base / "cpu.max").read_text().split()
            cpus = None if quota == "max" else int(quota) / int(period)
    return memory, cpus


def check_pod(eng, container, settings, storage_paths, expected, checks, what):
    """Start-up line, the kernel's view of both processes, /health and the
    report of a running container."""
    eng.wait_for_line(container, settings.startup_line)
    checks.ok(True, "%s: start-up line %r" % (what, settings.startup_line))
    init = eng.pid(container)
    (service,) = engine.children(init)
    cmdline = Path("/proc/%d/cmdline" % service).read_bytes().split(b"\0")[0].decode()
    checks.ok(cmdline == "/usr/bin/orvane", "%s: tini's child is /usr/bin/orvane" % what, cmdline)
    for pid, name in ((init, "tini"), (service, "orvane")):
        engine.check_confined(pid, settings.uid, settings.gid, checks, "%s: %s" % (what, name))

    mounts = engine.mount_options(service)
    problems = []
    if settings.read_only and "ro" not in mounts["/"][0]:
        problems.append("/ is mounted %s" % ",".join(mounts["/"][0]))
    for m in settings.mounts:
        options = mounts.get(m["at"])
        if options is None:
            problems.append("nothing mounted at " + m["at"])
        elif m["read_only"] and "ro" not in options[0]:
            problems.append("%s is mounted %s" % (m["at"], ",".join(options[0])))
        else:
            seen, host = os.stat("/proc/%d/root%s" % (service, m["at"])), os.stat(m["host"])
            if (seen.st_dev, seen.st_ino) != (host.st_dev, host.st_ino):
                problems.append("%s is not the host's %s" % (m["at"], m["host"]))
    checks.ok(not problems, "%s: root file system read-only, %s" % (what, ", ".join(
        "%s from the host's %s%s" % (m["at"], m["host"], " read-only" if m["read_only"] else "")
        for m in settings.mounts)), "; ".join(problems))

    memory, cpus = cgroup_limits(service)
    checks.ok(memory == settings.memory and (settings.cpus is None or
                                            (cpus is not None and abs(cpus - settings.cpus) < 1e-9)),
              "%s: cgroup limits %s bytes of memory, %s CPUs" % (what, memory, cpus),
              "the manifest asks for %s bytes, %s CPUs" % (settings.memory, settings.cpus))

    answer = engine.wait_answering(init, settings.port)
    checks.ok(answer.get("status") == 200 and answer.get("body") == "OK",
              "%s: GET /health answers 200 OK" % what, repr(answer))

    def fetch():
        answer = engine.http_get(init, settings.port, "/storage")
        if answer.get("status") != 200:
            raise RuntimeError("GET /storage: %r" % answer)
        return json.loads(answer["body"])
    engine.compare_report(fetch, expected, checks,
                          "%s: the report of %s matches statvfs of the host's paths"
                          % (what, storage_paths))
    return init


def run_options_test(eng, tag, settings, closed, checks):
    """podman run with the pod's settings; STORAGE_PATHS is the manifest's
    with one path appended that the pod's user may not look up."""
    inside = settings.container_path(closed + "/inside")
    storage_paths = settings.env["STORAGE_PATHS"] + "," + inside
    env = dict(settings.env, STORAGE_PATHS=storage_paths)
    expected = [(p, settings.host_path(p)) for p in settings.env["STORAGE_PATHS"].split(",")]
    expected.append((inside, "permission denied"))
    if any(h is None for _, h in expected):
        raise ValueError("a STORAGE_PATHS entry is on no host mount: %r" % expected)
    name = eng.name("run")
    eng.record("container", name)
    options = settings.podman_run_options(env)
    print("podman run " + " ".join(options))
    eng.podman("run", "--detach", "--name", name, "--network", "none", *options, tag)
    check_pod(eng, name, settings, storage_paths, expected, checks, "podman run")

    # SIGTERM, as a container engine stops a container: passed on by tini,
    # it ends the service by its default action, so the exit status is
    # 128 + 15, not 137 (SIGKILL at the end of the grace period).
    eng.podman("stop", "--time", "60", name)
    status = eng.podman("inspect", "--format", "{{.State.ExitCode}}", name).stdout.strip()
    checks.ok(status == "143", "podman stop: SIGTERM ended the service (exit status %s)" % status)


def pod_from_template(settings, name, image):
    """A Pod with the DaemonSet template's metadata and spec, as
    `podman kube play` takes it. podman 4.3 turns containerPort into a port
    mapping, which it refuses without a bridge network, so the ports are
    dropped and the probes name the port by number."""
    spec = copy.deepcopy(settings.template["spec"])
    (c,) = spec["containers"]
    c["image"] = image
    c.pop("ports", None)
    for probe in ("livenessProbe", "readinessProbe", "startupProbe"):
        if probe in c and "httpGet" in c[probe]:
            port = c[probe]["httpGet"]["port"]
            c[probe]["httpGet"]["port"] = settings.ports.get(port, port)
    return {"apiVersion": "v1", "kind": "Pod",
            "metadata": {"name": name, "labels": dict(settings.template["metadata"].get("labels", {}))},
            "spec": spec}


def kube_play_test(eng, tag, settings, work, checks):
    import yaml
    pod_name = eng.name("pod")
    pod = pod_from_template(settings, pod_name, tag)
    pod_file = Path(work, "pod.yaml")
    pod_file.write_text(yaml.safe_dump(pod))
    pause_before = set(eng.podman("images", "--format", "{{.Repository}}:{{.Tag}}", "--filter",
                                  "reference=localhost/podman-pause").stdout.split())
    eng.record("pod", pod_name)
    play = eng.podman("kube", "play", "--network", "none", str(pod_file), check=False)
    # podman builds its pod's infra image the first time; it was not here before.
    for ref in set(eng.podman("images", "--format", "{{.Repository}}:{{.Tag}}", "--filter",
                              "reference=localhost/podman-pause").stdout.split()) - pause_before:
        eng.record("image", ref)
    if play.returncode != 0:
        raise RuntimeError("podman kube play: " + play.stderr)
    c = settings.container
    container = "%s-%s" % (pod_name, c["name"])
    info = json.loads(eng.podman("inspect", container).stdout)[0]

    # What podman made of the manifest's probes.
    live = c["livenessProbe"]
    port = settings.ports.get(live["httpGet"]["port"], live["httpGet"]["port"])
    health = info["Config"].get("Healthcheck") or {}
    test = " ".join(health.get("Test", []))
    url = "http://localhost:%s%s" % (port, live["httpGet"]["path"])
    checks.ok(url in test and health.get("Interval") == live.get("periodSeconds", 10) * 10**9
              and health.get("Timeout") == live.get("timeoutSeconds", 1) * 10**9
              and health.get("Retries") == live.get("failureThreshold", 3),
              "kube play: the liveness probe became podman's health check %r every %ds, "
              "%ds timeout, %d retries" % (test, live.get("periodSeconds", 10),
                                           live.get("timeoutSeconds", 1), live.get("failureThreshold", 3)),
              repr(health))

    expected = [(p, settings.host_path(p)) for p in settings.env["STORAGE_PATHS"].split(",")]
    init = check_pod(eng, container, settings, settings.env["STORAGE_PATHS"], expected, checks,
                     "kube play")

    # The probes as the kubelet sends them: GET from outside the container,
    # healthy on 200-399 within the probe's timeout.
    for probe in ("livenessProbe", "readinessProbe"):
        get = c[probe]["httpGet"]
        answer = engine.http_get(init, settings.ports.get(get["port"], get["port"]), get["path"],
                                 timeout=c[probe].get("timeoutSeconds", 1))
        checks.ok(200 <= answer.get("status", 0) < 400,
                  "kube play: %s GET %s on port %s answers %s" % (probe, get["path"], get["port"],
                                                                 answer.get("status")), repr(answer))
    own = eng.podman("healthcheck", "run", container, check=False)
    checks.note("podman's own health check says %r (status %d): it runs %r inside the container, "
                "which has neither a shell nor curl; the kubelet probes from outside instead"
                % ((own.stdout + own.stderr).strip().splitlines()[-1:] or [""], own.returncode, test))


def main():
    engine.skip_unless_possible("container.image")
    for tool in ("podman", "runc", "nsenter", "readelf", "tini"):
        if not shutil.which(tool):
            print("missing %s: bash scripts/deps.sh container installs it" % tool)
            return 1
    try:
        import yaml
    except ImportError:
        print("missing python3-yaml: bash scripts/deps.sh container installs it")
        return 1
    checks = Checks()
    daemonsets = [d for d in yaml.safe_load_all(MANIFEST.read_text()) if d and d.get("kind") == "DaemonSet"]
    settings = PodSettings(daemonsets[0])
    image = settings.container["image"]
    checks.ok(image == "localhost/orvane:" + engine.VERSION,
              "the DaemonSet runs localhost/orvane:%s, the image build-image.sh builds"
              % engine.VERSION, image)

    eng = Engine("image")
    # The test's own name for the image, so that an orvane:<version> built
    # by hand is left alone.
    tag = "localhost/%s:%s" % (eng.prefix, engine.VERSION)
    work = tempfile.mkdtemp(prefix="orvane-container-")
    closed = tempfile.mkdtemp(prefix="orvane-closed-", dir="/tmp")  # mode 0700, root's
    try:
        build_image(eng, tag)
        check_image(eng, tag, settings, checks)
        run_options_test(eng, tag, settings, closed, checks)
        kube_play_test(eng, tag, settings, work, checks)
        checks.note("not checked by the engine: requests and tolerations (scheduling), the "
                    "readiness probe (podman ignores it), containerPort and the pod network "
                    "(no bridge network here), HostToContainer propagation (accepted as rslave, "
                    "but the host's / is %s)" % root_propagation())
    except Exception:
        traceback.print_exc()
        checks.ok(False, "the test ran to its end")
    finally:
        eng.cleanup()
        shutil.rmtree(work, ignore_errors=True)
        os.rmdir(closed)
    return checks.finish()


def root_propagation():
    for line in Path("/proc/self/mountinfo").read_text().splitlines():
        f = line.split(" - ")[0].split()
        if f[4] == "/":
            return "shared" if any(o.startswith("shared:") for o in f[6:]) else "private"
    return "unknown"


if __name__ == "__main__":
    sys.exit(main())
