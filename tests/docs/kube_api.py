"""A stand-in for a Kubernetes API server on loopback that answers what
`kubectl get pods` asks: API discovery and the list of pods, from a recorded
pod list, filtered by namespace and by an equality label selector. No
cluster is needed to run the README's kubectl commands against it.

    with KubeApi(pods) as api:
        env["KUBECONFIG"] = api.kubeconfig
"""

import json
import os
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

DISCOVERY = {
    "/api": {"kind": "APIVersions", "versions": ["v1"],
             "serverAddressByClientCIDRs": [{"clientCIDR": "0.0.0.0/0", "serverAddress": "127.0.0.1"}]},
    "/apis": {"kind": "APIGroupList", "apiVersion": "v1", "groups": []},
    "/api/v1": {"kind": "APIResourceList", "groupVersion": "v1", "resources": [
        {"name": "pods", "singularName": "pod", "namespaced": True, "kind": "Pod",
         "verbs": ["get", "list"], "shortNames": ["po"]}]},
    "/version": {"major": "1", "minor": "30", "gitVersion": "v1.30.0"},
}


def matches(pod, namespace, selector):
    meta = pod.get("metadata", {})
    if namespace is not None and meta.get("namespace", "default") != namespace:
        return False
    labels = meta.get("labels", {})
    for term in filter(None, selector.split(",")):
        key, _, value = term.partition("=")
        if labels.get(key) != value.lstrip("="):
            return False
    return True


class KubeApi:
    def __init__(self, pods):
        self.pods = pods
        self.requests = []
        api = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                url = urlsplit(self.path)
                api.requests.append(self.path)
                body = DISCOVERY.get(url.path.rstrip("/"))
                parts = url.path.strip("/").split("/")
                if body is None and parts[-1] == "pods" and parts[:2] == ["api", "v1"]:
                    namespace = parts[3] if len(parts) == 5 and parts[2] == "namespaces" else None
                    selector = parse_qs(url.query).get("labelSelector", [""])[0]
                    body = {"kind": "PodList", "apiVersion": "v1", "metadata": {"resourceVersion": "1"},
                            "items": [p for p in api.pods if matches(p, namespace, selector)]}
                if body is None:
                    self.send_response(404)
                    body = {"kind": "Status", "apiVersion": "v1", "status": "Failure", "code": 404,
                            "reason": "NotFound", "message": "not served here: " + url.path}
                else:
                    self.send_response(200)
                data = json.dumps(body).encode()
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.dir = tempfile.TemporaryDirectory(prefix="orvane-kube-")
        self.kubeconfig = os.path.join(self.dir.name, "config")
        self.cache = os.path.join(self.dir.name, "cache")
        with open(self.kubeconfig, "w") as f:
            f.write("""apiVersion: v1
kind: Config
clusters:
- name: recorded
  cluster:
    server: http://127.0.0.1:%d
contexts:
- name: recorded
  context:
    cluster: recorded
    namespace: default
current-context: recorded
users: []
""" % self.server.server_address[1])

    def env(self):
        """What points kubectl at this server (and keeps its cache here)."""
        return {"KUBECONFIG": self.kubeconfig, "KUBECACHEDIR": self.cache}

    def __enter__(self):
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self.dir.cleanup()
