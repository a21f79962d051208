#!/usr/bin/env python3
"""Makes COUNT bound claims fast, for the node's memory benchmark: for each,
a PVC naming its PV, the PV (CSI, the given driver) with a claimRef holding
the claim's uid, then both statuses set to Bound through the status
subresource, as the binder would leave them (the binder itself binds about
two claims a second). Requests go straight to the API server with the
admin token, several at a time.

fixtures.py SERVER CA TOKEN NAMESPACE DRIVER COUNT [THREADS]
"""
import http.client
import json
import ssl
import sys
import threading
import time
import urllib.parse


def main():
    server, ca, token, ns, driver, count = sys.argv[1:7]
    count = int(count)
    threads = int(sys.argv[7]) if len(sys.argv) > 7 else 8
    url = urllib.parse.urlparse(server)
    context = ssl.create_default_context(cafile=ca)
    headers = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
    lock = threading.Lock()
    state = {"next": 0, "done": 0, "errors": []}

    def call(conn, method, path, body, content_type="application/json"):
        h = dict(headers)
        h["Content-Type"] = content_type
        conn.request(method, path, body=json.dumps(body), headers=h)
        r = conn.getresponse()
        data = r.read()
        if r.status >= 300:
            raise RuntimeError("%s %s: %d %s" % (method, path, r.status, data[:200]))
        return json.loads(data)

    def one(conn, i):
        pvc, pv = "claim-%06d" % i, "pv-%06d" % i
        claim = call(conn, "POST", "/api/v1/namespaces/%s/persistentvolumeclaims" % ns, {
            "apiVersion": "v1", "kind": "PersistentVolumeClaim",
            "metadata": {"name": pvc, "namespace": ns},
            "spec": {"accessModes": ["ReadWriteOnce"], "storageClassName": "", "volumeName": pv,
                     "resources": {"requests": {"storage": "1Gi"}}}})
        call(conn, "POST", "/api/v1/persistentvolumes", {
            "apiVersion": "v1", "kind": "PersistentVolume", "metadata": {"name": pv},
            "spec": {"capacity": {"storage": "1Gi"}, "accessModes": ["ReadWriteOnce"],
                     "persistentVolumeReclaimPolicy": "Retain", "storageClassName": "",
                     "claimRef": {"kind": "PersistentVolumeClaim", "apiVersion": "v1", "namespace": ns,
                                  "name": pvc, "uid": claim["metadata"]["uid"]},
                     "csi": {"driver": driver, "volumeHandle": "vol-%06d" % i}}})
        merge = "application/merge-patch+json"
        call(conn, "PATCH", "/api/v1/persistentvolumes/%s/status" % pv, {"status": {"phase": "Bound"}}, merge)
        call(conn, "PATCH", "/api/v1/namespaces/%s/persistentvolumeclaims/%s/status" % (ns, pvc),
             {"status": {"phase": "Bound", "accessModes": ["ReadWriteOnce"], "capacity": {"storage": "1Gi"}}},
             merge)

    def worker():
        conn = http.client.HTTPSConnection(url.hostname, url.port, context=context, timeout=60)
        while True:
            with lock:
                if state["next"] >= count or state["errors"]:
                    return
                i = state["next"]
                state["next"] += 1
            try:
                one(conn, i)
            except Exception as e:  # noqa: BLE001 - reported once, ends the run
                with lock:
                    state["errors"].append(str(e))
                return
            with lock:
                state["done"] += 1

    started = time.time()
    pool = [threading.Thread(target=worker) for _ in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    if state["errors"]:
        sys.exit("fixtures: " + state["errors"][0])
    print("fixtures: %d bound claims in %.0f s" % (state["done"], time.time() - started), file=sys.stderr)


if __name__ == "__main__":
    main()
