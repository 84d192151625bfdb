"""The Kubernetes example: the kubectl commands of examples/kubernetes/README.md,
run as written against a stand-in API server that serves a recorded pod
list (pods.json), give the fleet the page reads: one entry per pod with a
node address, pending pods left out, IPv6 addresses in brackets, pods of
other apps and namespaces left out. And the manifests agree with each other
and with those commands: namespace, Pod Security level, priority class,
the port published on the node, a fully qualified image name.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE_DIR = Path(os.environ.get("ORVANE_SOURCE_DIR") or HERE.parents[1])
sys.path.insert(0, str(HERE))
import doc_blocks  # noqa: E402
from kube_api import KubeApi  # noqa: E402

KUBE_DIR = SOURCE_DIR / "examples" / "kubernetes"
WANT_SERVICES = [
    {"url": "http://10.0.0.11:6060", "name": "node-a"},
    {"url": "http://[2001:db8::12]:6060", "name": "node-c.example"},
    {"url": "http://192.168.40.3:6060", "name": "node-d"},
]
failures = []


def check(ok, what, detail=""):
    print("%s: %s%s" % ("ok" if ok else "FAILED", what, "" if ok or not detail else "\n    " + detail))
    if not ok:
        failures.append(what)


def kubectl_commands():
    found = [c for b in doc_blocks.blocks(KUBE_DIR / "README.md") if b.options.get("kubectl")
             for c in b.commands()]
    check(len(found) == 2, "examples/kubernetes/README.md has the two kubectl commands marked kubectl",
          repr(found))
    return [cmd for _, cmd in found]


def run_commands(commands, pods):
    """Each command's standard output, or what fleet.json it wrote."""
    outputs = []
    with KubeApi(pods) as api, tempfile.TemporaryDirectory(prefix="orvane-kubectl-") as work:
        # The commands run from the top of a checkout: examples/ to read, web/fleet to write.
        os.symlink(SOURCE_DIR / "examples", Path(work, "examples"))
        Path(work, "web", "fleet").mkdir(parents=True)
        env = dict(os.environ, **api.env())
        for cmd in commands:
            r = subprocess.run(["bash", "-o", "pipefail", "-c", cmd], cwd=work, env=env,
                               capture_output=True, text=True, timeout=120)
            check(r.returncode == 0, "runs: " + cmd, r.stderr.strip())
            written = Path(work, "web", "fleet", "fleet.json")
            if written.exists():
                outputs.append(written.read_text())
                written.unlink()
            else:
                outputs.append(r.stdout)
    return outputs


def check_fleet_output(commands):
    pods = json.loads((HERE / "pods.json").read_text())["items"]
    as_json, as_lines = run_commands(commands, pods)
    try:
        services = json.loads(as_json)["services"]
    except (ValueError, KeyError, TypeError) as e:
        check(False, "fleet.json is JSON with a services list", "%s: %r" % (e, as_json))
    else:
        check(services == WANT_SERVICES,
              "fleet.json: the three pods with a node address, IPv6 in brackets, named after "
              "their nodes; pending pods, another app's and another namespace's left out",
              json.dumps(services))
    want_lines = "".join("%s %s\n" % (s["url"], s["name"]) for s in WANT_SERVICES)
    check(as_lines == want_lines, "the Fleet box's lines: the same services, address then name",
          repr(as_lines))

    # No pod with an address yet (the DaemonSet just applied): an empty list, still JSON.
    pending = [p for p in pods if not p["status"].get("hostIP")]
    as_json, as_lines = run_commands(commands, pending)
    check(as_json.replace(" ", "").replace("\n", "") == '{"services":[]}' and as_lines == "",
          "no pod with an address: an empty services list and no lines", repr((as_json, as_lines)))


def check_manifests(commands):
    import yaml
    docs = {}
    for name in ("namespace.yaml", "priorityclass.yaml", "daemonset.yaml"):
        docs[name] = [d for d in yaml.safe_load_all((KUBE_DIR / name).read_text()) if d]
    (ns,) = docs["namespace.yaml"]
    (pc,) = docs["priorityclass.yaml"]
    (ds,) = [d for d in docs["daemonset.yaml"] if d.get("kind") == "DaemonSet"]
    check(ns["kind"] == "Namespace"
          and ns["metadata"]["labels"].get("pod-security.kubernetes.io/enforce") == "privileged",
          "namespace.yaml: a Namespace at the privileged Pod Security level, which hostPath needs",
          repr(ns))
    name = ns["metadata"]["name"]
    check(ds["metadata"].get("namespace") == name, "the DaemonSet runs in namespace %s" % name,
          repr(ds["metadata"]))
    check(all(("-n %s " % name) in c for c in commands), "the kubectl commands ask namespace %s" % name,
          repr(commands))
    spec = ds["spec"]["template"]["spec"]
    check(pc["kind"] == "PriorityClass" and spec.get("priorityClassName") == pc["metadata"]["name"]
          and 0 < pc["value"] < 1000000000 and not pc.get("globalDefault", False),
          "priorityClassName names priorityclass.yaml's class, below the system classes and not "
          "the default", repr((spec.get("priorityClassName"), pc)))
    (c,) = spec["containers"]
    env = {e["name"]: e["value"] for e in c["env"]}
    ports = [p for p in c["ports"] if p.get("name") == "http"]
    check(len(ports) == 1 and ports[0].get("hostPort") == ports[0]["containerPort"] == int(env["PORT"]),
          "the service's port is published on the node (hostPort = containerPort = PORT)", repr(ports))
    port = ports[0].get("hostPort") if ports else None
    for tmpl in ("fleet.json.tmpl", "fleet.txt.tmpl"):
        text = (KUBE_DIR / tmpl).read_text()
        check("{{end}}:%s" % port in text and ".status.hostIP" in text,
              "%s makes addresses of the node's address and port %s" % (tmpl, port))
    registry = c["image"].split("/")[0]
    check("/" in c["image"] and (registry == "localhost" or "." in registry or ":" in registry),
          "image %s is fully qualified (a registry before the first /)" % c["image"])
    labels = ds["spec"]["selector"]["matchLabels"]
    check(all(("-l %s=%s" % kv) in cmd for cmd in commands for kv in labels.items()),
          "the kubectl commands select the DaemonSet's pods by its label", repr(labels))


def main():
    if not shutil.which("kubectl"):
        print("missing kubectl: bash scripts/deps.sh docs installs it")
        return 1
    commands = kubectl_commands()
    if len(commands) == 2:
        check_fleet_output(commands)
    check_manifests(commands)
    print("%d failed" % len(failures) if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
