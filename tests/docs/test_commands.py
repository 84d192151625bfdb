"""Every shell block of the documentation, run as written, in order, in a
scratch clone of the repository at HEAD: README.md, examples/*/README.md,
web/*/README.md, packaging/README.md. doc_blocks.py says how a block is
marked (illustrative, background, port, image, containers, kubectl).

Each command runs in a shell of its own from the top of the clone, as a
reader pasting the block there would run it. The first command that fails
stops the test, named with its file and line. Services a block starts in
the background are stopped by their pid (and their process group): when
another block starts one on the same port, and at the end. Images the
blocks build under the test's own name are removed at the end.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE_DIR = Path(os.environ.get("ORVANE_SOURCE_DIR") or HERE.parents[1])
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "container"))
import doc_blocks  # noqa: E402
from kube_api import KubeApi  # noqa: E402

COMMAND_TIMEOUT = 1800  # a build from nothing, on a loaded machine
START_TIMEOUT = 900     # scripts/run.sh builds before it listens


class Failed(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def containers_unavailable():
    try:
        import engine
    except ImportError as e:
        return "tests/container/engine.py cannot be loaded: %s" % e
    if not shutil.which("podman"):
        return "podman is missing (bash scripts/deps.sh docs installs it)"
    return "; ".join(engine.unmet_preconditions())


class Run:
    def __init__(self, clone, kube_env):
        self.clone = clone
        self.kube_env = kube_env
        self.ports = {}         # port in the text -> the test's port
        self.services = {}      # the test's port -> (Popen, where)
        self.images = {}        # image in the text -> the test's name
        self.no_containers = containers_unavailable()
        self.ran = 0
        self.skipped = []

    def substitute(self, block):
        text = block.text
        for port in block.options.get("ports", []):
            mine = self.ports.setdefault(port, free_port())
            text = re.sub(r"(?<![0-9])%s(?![0-9])" % port, str(mine), text)
        for image in block.options.get("images", []):
            name, _, tag = image.rpartition(":")
            mine = self.images.setdefault(image, "localhost/orvane-docs-%d-%s:%s"
                                          % (os.getpid(), name.replace("/", "-"), tag))
            text = text.replace(image, mine)
        return text

    def env(self, block):
        env = dict(os.environ)
        for name in ("ORVANE_SOURCE_DIR", "ORVANE_BUILD_DIR"):
            env.pop(name, None)
        if block.options.get("ports"):
            env["PORT"] = str(self.ports[block.options["ports"][0]])
        if block.options.get("kubectl"):
            env.update(self.kube_env)
        return env

    def block(self, block):
        where = "%s:%d" % (block.path.relative_to(self.clone), block.line)
        if block.illustrative:
            self.skipped.append("%s (illustrative: %s)" % (where, block.reason or "no reason given"))
            return
        if block.options.get("containers") and self.no_containers:
            self.skipped.append("%s (containers cannot run here: %s)" % (where, self.no_containers))
            return
        text = self.substitute(block)
        commands = block.commands(text)
        if block.options.get("background"):
            if len(commands) != 1 or not block.options.get("ports"):
                raise Failed("%s: a background block is one command with a port" % where)
            self.start(where, commands[0], block)
            return
        for line, command in commands:
            self.command("%s:%d" % (block.path.relative_to(self.clone), line), command, block)

    def command(self, where, command, block):
        print("\n$ %s    [%s]" % (command, where), flush=True)
        try:
            r = subprocess.run(["bash", "-o", "pipefail", "-c", command], cwd=self.clone,
                               env=self.env(block), stdin=subprocess.DEVNULL, timeout=COMMAND_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failed("%s: `%s` did not end within %d s" % (where, command, COMMAND_TIMEOUT))
        if r.returncode != 0:
            raise Failed("%s: `%s` failed with exit status %d" % (where, command, r.returncode))
        self.ran += 1

    def start(self, where, entry, block):
        line, command = entry
        where = "%s:%d" % (block.path.relative_to(self.clone), line)
        port = self.ports[block.options["ports"][0]]
        self.stop(port)
        print("\n$ %s &    [%s, waits for port %d]" % (command, where, port), flush=True)
        proc = subprocess.Popen(["bash", "-o", "pipefail", "-c", command], cwd=self.clone,
                                env=self.env(block), stdin=subprocess.DEVNULL, start_new_session=True)
        self.services[port] = (proc, where)
        deadline = time.monotonic() + START_TIMEOUT
        while not listening(port):
            if proc.poll() is not None:
                raise Failed("%s: `%s` ended with exit status %d before it listened on port %d"
                             % (where, command, proc.returncode, port))
            if time.monotonic() > deadline:
                raise Failed("%s: `%s` did not listen on port %d within %d s"
                             % (where, command, port, START_TIMEOUT))
            time.sleep(0.2)
        self.ran += 1

    def stop(self, port):
        proc, where = self.services.pop(port, (None, None))
        if proc is None or proc.poll() is not None:
            return
        # The process group the test made for it: the service and anything it started.
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            print("%s did not end on SIGTERM within 30 s; killed" % where)
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        # Let the group's other processes (a build it ran) go too.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def cleanup(self):
        for port in list(self.services):
            self.stop(port)
        for image in self.images.values():
            subprocess.run(["podman", "rmi", "--force", image], capture_output=True)


def clone_at_head(work):
    head = subprocess.run(["git", "-C", str(SOURCE_DIR), "rev-parse", "HEAD"], capture_output=True,
                          text=True, check=True).stdout.strip()
    clone = Path(work, "orvane")
    subprocess.run(["git", "clone", "--quiet", "--no-checkout", str(SOURCE_DIR), str(clone)], check=True)
    subprocess.run(["git", "-C", str(clone), "checkout", "--quiet", "--detach", head], check=True)
    dirty = subprocess.run(["git", "-C", str(SOURCE_DIR), "status", "--porcelain", "--untracked-files=no"],
                           capture_output=True, text=True).stdout
    if dirty:
        print("note: the checkout has uncommitted changes; the commands run at HEAD (%s)" % head[:12])
    return clone


def main():
    for tool in ("git", "curl", "kubectl"):
        if not shutil.which(tool):
            print("missing %s: bash scripts/deps.sh docs installs it" % tool)
            return 1
    work = tempfile.mkdtemp(prefix="orvane-docs-")
    start = time.monotonic()
    pods = json.loads((HERE / "pods.json").read_text())["items"]
    run = None
    try:
        clone = clone_at_head(work)
        with KubeApi(pods) as api:
            run = Run(clone, api.env())
            files = doc_blocks.doc_files(clone)
            for f in files:
                print("\n== %s" % f.relative_to(clone), flush=True)
                for block in doc_blocks.blocks(f):
                    run.block(block)
                # A file's services do not outlive it.
                for port in list(run.services):
                    run.stop(port)
    except Failed as e:
        print("\nFAILED: %s" % e)
        return 1
    finally:
        if run:
            run.cleanup()
        shutil.rmtree(work, ignore_errors=True)
    for s in run.skipped:
        print("not run: %s" % s)
    print("\n%d commands of %d files ran as written in %.0f s; %d blocks not run (above)"
          % (run.ran, len(files), time.monotonic() - start, len(run.skipped)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
