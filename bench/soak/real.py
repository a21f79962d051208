#!/usr/bin/env python3
"""The real soak: corvane as users run it, on the real node of scripts/node
(kube-apiserver, etcd, the controller-manager, a kubelet, containerd), in a
driver Deployment of two replicas (the sample driver, the resizer stand-in
and corvane added by the Component), with 10,000 bound claims each asked for
three successive values while the control plane, the pods and the driver are
broken on a schedule. At the end the ledger of the simulator soak checks
every claim, from the PVs and from the sample driver's per-pod records of
calls. See README.md.

Standard library and PyYAML only; run through bench/soak/run --real, which
builds the images and the node.
"""

import argparse
import collections
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from api import Api, log  # noqa: E402
from users import (DRIVER, KEY, NS, iops_call, ledger_ok, start_users, unconverged,  # noqa: E402
                   wait_until_applied)

import yaml  # noqa: E402

DRIVER_NS = "storage"  # the driver's Deployment
DEPLOYMENT = "disk-csi-controller"
LEASE = "external-resizer-disk-csi-example"
BRIDGE = "cvn0"

# Fault periods in minutes, for a run of one hour; --fault-scale shortens them.
FAULT_PERIODS = {"apiserver-kill": 7, "etcd-pause": 11, "leader-delete": 13, "driver-kill": 17}


class Interrupted(Exception):
    pass


class NodeTaken(Exception):
    """Another node runs on this machine (exit status 3: try again later)."""


def run(cmd, env=None, check=True, timeout=300, **kw):
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, cmd))}: exit {r.returncode}: "
                           f"{(r.stderr or r.stdout).strip()[-800:]}")
    return r.stdout


class RealSoak:
    def __init__(self, a):
        self.a = a
        self.work = a.work
        self.node_dir = os.path.join(self.work, "node")
        self.stop = threading.Event()
        self.faults_on = threading.Event()
        self.lock = threading.Lock()
        self.asked = collections.defaultdict(list)  # claim -> values asked, in order
        self.ask_time = {}  # (claim, value) -> time asked
        self.received = set()  # (claim, value) seen in a record
        self.calls = []  # (seen at, pod, record) of every ModifyVolumeProperties
        self.deferred = collections.Counter()
        self.faults = []  # (time, name, detail)
        self.samples = []  # (time, pod, container id, usage, max usage, rss, threads)
        self.restarts = {}  # (pod, container) -> last restart count seen
        self.exits = []  # (time, pod, container, exit code, reason, message)
        self.holders = []  # (time, holder) when the Lease's holder changed
        self.failed = None
        self.t0 = time.monotonic()
        self.cgroups = {}  # container id -> its memory cgroup folder
        self.log_offsets = {}  # pod log file -> bytes copied
        self.log_lock = threading.Lock()
        self.corvanes = {}  # container id -> (pod, memory cgroup folder) of corvane's containers

    def elapsed(self):
        return round(time.monotonic() - self.t0, 1)

    def guarded(self, f, *args):
        try:
            f(*args)
        except Interrupted:
            pass
        except Exception as e:  # noqa: BLE001 - a failed thread ends the soak
            log(f"{f.__name__} failed: {e!r}")
            self.failed = f"{f.__name__}: {e!r}"
            self.stop.set()

    def note_fault(self, name, detail=""):
        with self.lock:
            self.faults.append((self.elapsed(), name, detail))
        log(f"fault {name} {detail}")

    # --- the node ----------------------------------------------------------------

    def node_env(self):
        return dict(os.environ, CONTROLPLANE_BIN=self.a.controlplane_bin)

    def start_node(self):
        if subprocess.run(["ip", "link", "show", BRIDGE], capture_output=True).returncode == 0:
            raise NodeTaken(f"the bridge {BRIDGE} exists: another node runs on this machine")
        env = self.node_env()
        env["CONTROLPLANE_OWNER"] = str(os.getpid())
        # The audit log bounded; events kept for longer than the run, so that
        # the ledger counts every event the server took; room for corvane's
        # 400 requests a second beside the users and the kubelet.
        env["NODE_APISERVER_ARGS"] = (
            "--audit-log-maxsize=100 --audit-log-maxbackup=1 --event-ttl=6h "
            "--max-requests-inflight=1000 --max-mutating-requests-inflight=500")
        log("starting the node")
        r = subprocess.run([self.a.node, "up", self.node_dir], env=env, capture_output=True,
                           text=True, timeout=400)
        if r.returncode != 0:
            if "another node runs" in r.stderr:
                raise NodeTaken(r.stderr.strip()[-300:])
            raise RuntimeError(f"scripts/node up: {r.stderr.strip()[-1500:]}")
        self.node_up = True
        run([self.a.node, "import", self.node_dir, self.a.corvane_image, self.a.driver_image],
            env=env, timeout=300)
        e = {}
        for line in run([self.a.node, "env", self.node_dir], env=env).splitlines():
            k, _, v = line.partition("=")
            e[k] = v.strip('"')
        self.env = e
        self.kubectl = [e["KUBECTL"], f"--kubeconfig={e['KUBECONFIG']}", "--request-timeout=30s"]
        self.ctr = shlex.split(e["CTR"])
        self.api = Api(e["KUBE_SERVER"], e["KUBE_ADMIN_TOKEN"], e["KUBE_CA"])
        self.cp = os.path.join(self.node_dir, "cp")
        self.records = os.path.join(self.node_dir, "records")
        os.makedirs(self.records, exist_ok=True)
        self.cgroup_root = e["NODE_CGROUP_ROOT"]
        log(f"node up: {e['KUBE_SERVER']}")

    def stop_node(self):
        if not getattr(self, "node_up", False):
            return
        if os.path.isdir(getattr(self, "records", "")):
            shutil.copytree(self.records, os.path.join(self.work, "records"), dirs_exist_ok=True)
        with self.log_lock:
            self.copy_logs()
        # The control plane's and the node's own logs (the binder's events,
        # the kubelet's restarts) go with the node's folder: kept.
        for sub in ("cp", "log"):
            src = os.path.join(self.node_dir, sub)
            for fn in os.listdir(src) if os.path.isdir(src) else []:
                if fn.endswith(".log") and not fn.startswith("audit"):
                    os.makedirs(os.path.join(self.work, "node-logs"), exist_ok=True)
                    try:
                        shutil.copyfile(os.path.join(src, fn), os.path.join(self.work, "node-logs", fn))
                    except OSError:
                        pass
        run([self.a.node, "down", self.node_dir], env=self.node_env(), check=False, timeout=300)
        self.node_up = False
        log("node down")

    def k(self, *args, check=True, stdin=None, timeout=120):
        return run(self.kubectl + list(args), check=check, input=stdin, timeout=timeout)

    # --- the claims ----------------------------------------------------------------

    def create_claims(self):
        """Bound pairs without the binder's pace: the PVC first (for its uid),
        then its PV with a claimRef naming that uid, both statuses Bound and
        the claim marked bind-completed, as the binder would leave them."""
        n = self.a.claims
        st, body = self.api.call("POST", "/api/v1/namespaces",
                                 {"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": NS}})
        if st not in (201, 409):
            raise RuntimeError(f"namespace: {st} {body}")
        modes = ["ReadWriteOnce"]
        size = {"storage": "10Gi"}

        def pair(i):
            st, pvc = self.api.call("POST", f"/api/v1/namespaces/{NS}/persistentvolumeclaims", {
                "apiVersion": "v1", "kind": "PersistentVolumeClaim",
                "metadata": {"name": f"claim-{i}"},
                "spec": {"accessModes": modes, "storageClassName": "", "volumeName": f"pv-{i}",
                         "resources": {"requests": size}}})
            if st != 201:
                raise RuntimeError(f"claim-{i}: {st} {pvc}")
            st, body = self.api.call("POST", "/api/v1/persistentvolumes", {
                "apiVersion": "v1", "kind": "PersistentVolume", "metadata": {"name": f"pv-{i}"},
                "spec": {"capacity": size, "accessModes": modes, "storageClassName": "",
                         "persistentVolumeReclaimPolicy": "Retain",
                         "csi": {"driver": DRIVER, "volumeHandle": f"vol-{i}"},
                         "claimRef": {"kind": "PersistentVolumeClaim", "apiVersion": "v1",
                                      "namespace": NS, "name": f"claim-{i}",
                                      "uid": pvc["metadata"]["uid"]}}})
            if st != 201:
                raise RuntimeError(f"pv-{i}: {st} {body}")

        def bound(i):
            # Once every volume exists (a claim marked bind-completed whose
            # volume the binder has not seen yet is Lost to it).
            merge = "application/merge-patch+json"
            for path, patch in (
                    (f"/api/v1/persistentvolumes/pv-{i}/status", {"status": {"phase": "Bound"}}),
                    (f"/api/v1/namespaces/{NS}/persistentvolumeclaims/claim-{i}",
                     {"metadata": {"annotations": {"pv.kubernetes.io/bind-completed": "yes"}}}),
                    (f"/api/v1/namespaces/{NS}/persistentvolumeclaims/claim-{i}/status",
                     {"status": {"phase": "Bound", "accessModes": modes, "capacity": size}})):
                st, body = self.api.call("PATCH", path, patch, ctype=merge)
                if st != 200:
                    raise RuntimeError(f"{path}: {st} {body}")

        def each(f, indexes):
            errors = []

            def worker(w):
                try:
                    for i in indexes[w::32]:
                        f(i)
                except Exception as e:  # noqa: BLE001
                    errors.append(e)

            ts = [threading.Thread(target=worker, args=(w,)) for w in range(32)]
            for th in ts:
                th.start()
            for th in ts:
                th.join()
            if errors:
                raise errors[0]

        t = time.monotonic()
        each(pair, list(range(n)))
        time.sleep(3)
        todo = list(range(n))
        for _ in range(5):
            each(bound, todo)
            time.sleep(5)  # what the binder makes of them
            pvcs = self.api.list_all(f"/api/v1/namespaces/{NS}/persistentvolumeclaims")
            todo = [int(p["metadata"]["name"][6:]) for p in pvcs
                    if p.get("status", {}).get("phase") != "Bound"]
            if not todo:
                break
            log(f"{len(todo)} claims not Bound, bound again")
        if todo:
            raise RuntimeError(f"{len(todo)} claims not Bound, e.g. claim-{todo[0]}")
        log(f"{n} bound claims and their volumes in {time.monotonic() - t:.0f} s")

    # --- the driver's Deployment -------------------------------------------------

    def deploy(self):
        a = self.a
        inst = os.path.join(self.work, "install")
        os.makedirs(inst, exist_ok=True)
        self.k("apply", "-f", "-", stdin=f"""
apiVersion: v1
kind: Namespace
metadata: {{name: {DRIVER_NS}}}
---
apiVersion: v1
kind: ServiceAccount
metadata: {{name: {DEPLOYMENT}, namespace: {DRIVER_NS}}}
---
apiVersion: rbac.authorization.k8s.io/v1
kind: Role
metadata: {{name: disk-csi-resizer-leases, namespace: {DRIVER_NS}}}
rules:
  - {{apiGroups: [coordination.k8s.io], resources: [leases], verbs: [get, watch, list, delete, update, create]}}
  - {{apiGroups: [""], resources: [events], verbs: [create, patch]}}
---
apiVersion: rbac.authorization.k8s.io/v1
kind: RoleBinding
metadata: {{name: disk-csi-resizer-leases, namespace: {DRIVER_NS}}}
roleRef: {{apiGroup: rbac.authorization.k8s.io, kind: Role, name: disk-csi-resizer-leases}}
subjects: [{{kind: ServiceAccount, name: {DEPLOYMENT}, namespace: {DRIVER_NS}}}]
""")
        flaky = f"100:{a.driver_failure_percent}:Unavailable:injected by the soak"
        with open(os.path.join(inst, "driver.yaml"), "w") as f:
            f.write(f"""
apiVersion: apps/v1
kind: Deployment
metadata: {{name: {DEPLOYMENT}, namespace: {DRIVER_NS}}}
spec:
  replicas: 2
  selector: {{matchLabels: {{app: {DEPLOYMENT}}}}}
  template:
    metadata: {{labels: {{app: {DEPLOYMENT}}}}}
    spec:
      serviceAccountName: {DEPLOYMENT}
      securityContext: {{fsGroup: 65532}}
      containers:
        - name: csi-driver
          image: localhost/sample-driver:{a.version}
          imagePullPolicy: IfNotPresent
          args: [--endpoint=/csi/csi.sock, --name={DRIVER}, --socket-mode=0660,
                 --record-dir=/records, --quiet, "--flaky-volumes={flaky}"]
          securityContext: {{runAsUser: 0, runAsGroup: 0}}
          volumeMounts:
            - {{name: socket-dir, mountPath: /csi}}
            - {{name: records, mountPath: /records}}
        - name: csi-resizer
          image: corvane.test/resizer-stand-in:1
          imagePullPolicy: IfNotPresent
          args: [--csi-address=/csi/csi.sock, --leader-election, "--leader-election-namespace=$(POD_NAMESPACE)"]
          env:
            - name: POD_NAMESPACE
              valueFrom: {{fieldRef: {{fieldPath: metadata.namespace}}}}
          securityContext: {{runAsUser: 0, runAsGroup: 0}}
          volumeMounts:
            - {{name: socket-dir, mountPath: /csi}}
      volumes:
        - {{name: socket-dir, emptyDir: {{}}}}
        - {{name: records, hostPath: {{path: "{self.records}", type: Directory}}}}
""")
        with open(os.path.join(inst, "corvane-settings.yaml"), "w") as f:
            f.write("""
apiVersion: v1
kind: ConfigMap
metadata:
  name: corvane-settings
  annotations: {config.kubernetes.io/local-config: "true"}
data: {socketVolume: socket-dir, socketMountPath: /csi, csiAddress: /csi/csi.sock}
""")
        component = os.path.relpath(os.path.join(a.root, "deploy/components/corvane"), inst)
        with open(os.path.join(inst, "kustomization.yaml"), "w") as f:
            f.write(f"""
apiVersion: kustomize.config.k8s.io/v1beta1
kind: Kustomization
resources: [driver.yaml, corvane-settings.yaml]
components: [{component}]
images:
  - {{name: example.com/corvane, newName: localhost/corvane, newTag: "{a.version}"}}
""")
        docs = list(yaml.safe_load_all(self.k("kustomize", inst)))
        for d in docs:
            if d and d["kind"] == "Deployment":
                for c in d["spec"]["template"]["spec"]["containers"]:
                    if c["name"] == "corvane":
                        c["args"] += a.corvane_args.split()
        rendered = yaml.safe_dump_all([d for d in docs if d])
        with open(os.path.join(inst, "rendered.yaml"), "w") as f:
            f.write(rendered)
        self.k("apply", "-f", "-", stdin=rendered)
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            pods = self.pods()
            ready = [p for p in pods if len(p["status"].get("containerStatuses", [])) == 3 and
                     all(c["ready"] for c in p["status"]["containerStatuses"])]
            if len(ready) == 2 and self.holder() and self.leading_corvanes():
                break
            time.sleep(1)
        else:
            raise RuntimeError("the driver's pods were not Ready, or no corvane led, within 180 s")
        log(f"deployed: {self.holder()} leads")

    def pods(self, deadline=60):
        st, body = self.api.call("GET", f"/api/v1/namespaces/{DRIVER_NS}/pods?labelSelector=app%3D{DEPLOYMENT}",
                                 deadline=deadline)
        if st != 200:
            raise RuntimeError(f"pods: {st} {body}")
        return [p for p in body["items"] if not p["metadata"].get("deletionTimestamp")]

    def holder(self):
        st, body = self.api.call(
            "GET", f"/apis/coordination.k8s.io/v1/namespaces/{DRIVER_NS}/leases/{LEASE}", deadline=60)
        return body["spec"].get("holderIdentity", "") if st == 200 else ""

    def leading_corvanes(self):
        out = []
        for p in self.pods():
            logs = self.k("-n", DRIVER_NS, "logs", p["metadata"]["name"], "-c", "corvane", check=False)
            if '"leaseHandler: Starting ModifyController"' in logs:
                out.append(p["metadata"]["name"])
        return out

    # --- the load ----------------------------------------------------------------

    def follow_records(self):
        """Reads every pod's record of calls as it grows; each call is
        stamped with when it was seen (the records carry no time)."""
        offsets, rests = {}, {}
        while not self.stop.wait(0.5):
            self.read_records(offsets, rests)
        self.read_records(offsets, rests)

    def read_records(self, offsets, rests):
        try:
            names = sorted(os.listdir(self.records))
        except FileNotFoundError:
            return
        now = self.elapsed()
        for name in names:
            path = os.path.join(self.records, name)
            try:
                with open(path, "rb") as f:
                    f.seek(offsets.get(name, 0))
                    chunk = f.read()
            except OSError:
                continue
            offsets[name] = offsets.get(name, 0) + len(chunk)
            lines = (rests.get(name, b"") + chunk).split(b"\n")
            rests[name] = lines.pop()
            got = []
            for line in lines:
                try:
                    r = json.loads(line)
                except ValueError:
                    continue
                if not r.get("method", "").endswith("/ModifyVolumeProperties"):
                    continue
                got.append((now, name.removesuffix(".jsonl"), r))
            with self.lock:
                self.calls += got
                self.received.update(c for c in (iops_call(r) for _, _, r in got) if c)

    # --- the faults ----------------------------------------------------------------

    def fault_loop(self, name, period, f):
        """Fires `f` every `period` seconds from the start of the faults
        (first at one period), while the faults are on."""
        at = self.fault_start + period
        while not self.stop.is_set():
            while not self.stop.is_set() and time.monotonic() < min(at, self.fault_end):
                time.sleep(0.5)
            if self.stop.is_set() or time.monotonic() >= self.fault_end:
                return
            try:
                f()
            except Exception as e:  # noqa: BLE001 - note it, go on
                self.note_fault(name + " failed", repr(e)[:200])
            at += period

    def kill_apiserver(self):
        env = self.node_env()
        run([self.a.controlplane, "stop-apiserver", self.cp, "--kill"], env=env)
        self.note_fault("apiserver-kill", "SIGKILL")
        t = time.monotonic()
        for attempt in range(3):
            # It may end at start-up while etcd is paused: started again.
            r = subprocess.run([self.a.controlplane, "start-apiserver", self.cp], env=env,
                               capture_output=True, text=True, timeout=200)
            if r.returncode == 0:
                break
            self.note_fault("apiserver-start failed", r.stderr.strip()[-200:])
            pid = int(open(os.path.join(self.cp, "apiserver.pid")).read())
            try:
                os.kill(pid, 0)
                for _ in range(120):  # still starting: wait for it
                    if subprocess.run(["curl", "-sk", "--max-time", "2", self.env["KUBE_SERVER"] + "/readyz"],
                                      capture_output=True, text=True).stdout == "ok":
                        break
                    time.sleep(1)
                break
            except OSError:
                continue
        self.note_fault("apiserver-ready", f"{time.monotonic() - t:.1f} s after the kill")

    def pause_etcd(self):
        pid = int(open(os.path.join(self.cp, "etcd.pid")).read())
        os.kill(pid, signal.SIGSTOP)
        self.note_fault("etcd-pause", f"SIGSTOP for {self.a.etcd_pause:.0f} s")
        try:
            self.stop.wait(self.a.etcd_pause)
        finally:
            os.kill(pid, signal.SIGCONT)
        self.note_fault("etcd-resume", "SIGCONT")

    def delete_leader(self):
        h = self.holder()
        if not h:
            self.note_fault("leader-delete skipped", "nobody holds the Lease")
            return
        with self.log_lock:
            self.copy_logs()
        self.k("-n", DRIVER_NS, "delete", "pod", h, "--wait=false")
        self.note_fault("leader-delete", h)

    def kill_driver(self):
        """Kills the driver of the pod that holds the Lease; when that pod
        has just gone (the Lease not yet taken over), waits for the next
        holder, at most 90 s."""
        h = ""
        for _ in range(90):
            h = self.holder()
            for p in self.pods():
                if p["metadata"]["name"] != h:
                    continue
                for c in p["status"].get("containerStatuses", []):
                    if c["name"] == "csi-driver" and c.get("containerID") and "running" in c.get("state", {}):
                        cid = c["containerID"].split("//", 1)[1]
                        run(self.ctr + ["tasks", "kill", "-s", "KILL", cid])
                        self.note_fault("driver-kill", f"{h} {cid[:12]}")
                        return
            if self.stop.wait(1):
                return
        self.note_fault("driver-kill skipped", f"no running driver in the leader {h!r} for 90 s")

    # --- what is watched -----------------------------------------------------------

    def container_cgroup(self, pod_uid, cid):
        if cid in self.cgroups:
            return self.cgroups[cid]
        base = "/sys/fs/cgroup/memory" + self.cgroup_root
        found = None
        for dirpath, dirnames, _ in os.walk(base):
            if os.path.basename(dirpath) == cid:
                found = dirpath
                break
            if dirpath.count("/") - base.count("/") > 4:
                dirnames[:] = []
        self.cgroups[cid] = found
        return found

    @staticmethod
    def read_int(path):
        try:
            return int(open(path).read().split()[0])
        except (OSError, ValueError, IndexError):
            return None

    def sample_once(self):
        now = self.elapsed()
        # The containers known so far first: their cgroups are read whether
        # or not the API server answers.
        for cid, (pod, cg) in list(self.corvanes.items()):
            self.sample_cgroup(now, pod, cid, cg)
        try:
            pods = self.pods(deadline=5)
        except Exception:  # noqa: BLE001 - the API server may be down
            return
        for p in pods:
            pod = p["metadata"]["name"]
            for c in p["status"].get("containerStatuses", []):
                key = (pod, c["name"])
                rc = c.get("restartCount", 0)
                if rc > self.restarts.get(key, 0):
                    t = c.get("lastState", {}).get("terminated", {})
                    self.exits.append((now, pod, c["name"], t.get("exitCode"), t.get("reason"),
                                       (t.get("message") or "").strip()[:160]))
                    log(f"{pod} {c['name']} restarted ({rc}): exit {t.get('exitCode')} "
                        f"{(t.get('message') or t.get('reason') or '').strip()[:120]}")
                self.restarts[key] = max(rc, self.restarts.get(key, 0))
                if c["name"] != "corvane" or not c.get("containerID"):
                    continue
                cid = c["containerID"].split("//", 1)[1]
                if cid in self.corvanes:
                    continue
                cg = self.container_cgroup(p["metadata"]["uid"], cid)
                if cg:
                    self.corvanes[cid] = (pod, cg)
                    self.sample_cgroup(now, pod, cid, cg)
        h = None
        try:
            st, body = self.api.call(
                "GET", f"/apis/coordination.k8s.io/v1/namespaces/{DRIVER_NS}/leases/{LEASE}",
                deadline=5)
            if st == 200:
                h = body["spec"].get("holderIdentity", "")
        except Exception:  # noqa: BLE001
            pass
        if h is not None and (not self.holders or self.holders[-1][1] != h):
            self.holders.append((now, h))

    def sample_cgroup(self, now, pod, cid, cg):
        usage = self.read_int(os.path.join(cg, "memory.usage_in_bytes"))
        if usage is None:  # the container has gone
            self.corvanes.pop(cid, None)
            return
        peak = self.read_int(os.path.join(cg, "memory.max_usage_in_bytes"))
        rss = None
        try:
            for line in open(os.path.join(cg, "memory.stat")):
                if line.startswith("total_rss "):
                    rss = int(line.split()[1])
        except OSError:
            pass
        vmrss = None
        try:
            tasks = open(os.path.join(cg, "tasks")).read().split()
            threads = len(tasks)
            # The process's own resident size (its threads share it), which
            # also counts the shared libraries' pages charged elsewhere.
            for line in open(f"/proc/{tasks[0]}/status"):
                if line.startswith("VmRSS:"):
                    vmrss = int(line.split()[1]) * 1024
        except (OSError, IndexError, ValueError):
            threads = None
        self.samples.append((now, pod, cid[:12], usage, peak, rss, threads, vmrss))

    def sampler(self):
        while not self.stop.wait(self.a.sample_every):
            self.sample_once()
            with self.log_lock:
                self.copy_logs()

    def copy_logs(self):
        """Keeps every container's log in the work folder as it grows (the
        kubelet removes a deleted pod's logs and those of old containers):
        the new bytes of each N.log are appended to its copy; a log that
        shrank was rotated and is read again from its start. Rotated files
        (N.log.TIME) are already copied."""
        src = os.path.join(self.node_dir, "log", "pods")
        dst = os.path.join(self.work, "pod-logs")
        for dirpath, _, files in os.walk(src):
            for fn in files:
                if not fn.endswith(".log"):
                    continue
                s = os.path.join(dirpath, fn)
                d = os.path.join(dst, os.path.relpath(s, src))
                try:
                    size = os.path.getsize(s)
                    off = self.log_offsets.get(s, 0)
                    if size < off:
                        off = 0
                    if size == off:
                        continue
                    with open(s, "rb") as fin:
                        fin.seek(off)
                        chunk = fin.read()
                    os.makedirs(os.path.dirname(d), exist_ok=True)
                    with open(d, "ab") as fout:
                        fout.write(chunk)
                    self.log_offsets[s] = off + len(chunk)
                except OSError:
                    pass

    # --- the run -------------------------------------------------------------------

    def run(self):
        a = self.a
        self.start_node()
        self.create_claims()
        self.deploy()
        threads = [threading.Thread(target=self.guarded, args=(f,), daemon=True)
                   for f in (self.sampler, self.follow_records)]
        for t in threads:
            t.start()
        self.stop.wait(a.warmup)
        self.sample_once()
        baseline = [s for s in self.samples if s[0] >= self.elapsed() - 1]
        log(f"baseline: {[(s[1], s[3] >> 10, s[6], (s[7] or 0) >> 10) for s in baseline]} "
            "(pod, cgroup kB, threads, VmRSS kB)")

        start = time.monotonic()
        self.run_start = self.elapsed()
        span = a.duration * 0.8 / 3
        self.fault_start = start
        self.fault_end = start + a.duration * 0.85

        def note(i, v):
            self.ask_time[(i, v)] = self.elapsed()
        users = start_users(self, start, span, patch_deadline=900, on_ask=note)
        faults = []
        for name, f in (("apiserver-kill", self.kill_apiserver), ("etcd-pause", self.pause_etcd),
                        ("leader-delete", self.delete_leader), ("driver-kill", self.kill_driver)):
            period = FAULT_PERIODS[name] * 60 * a.fault_scale
            faults.append(threading.Thread(target=self.guarded, daemon=True,
                                           args=(self.fault_loop, name, period, f)))
        for t in faults:
            t.start()
        while time.monotonic() < self.fault_end and not self.stop.is_set():
            time.sleep(1)
        for t in faults:
            t.join()
        if self.failed:
            raise RuntimeError("the soak itself failed: " + self.failed)
        faults_stopped = self.elapsed()
        log("faults stopped")
        for t in users:
            t.join()
        log("the users are done; waiting for the last values to be applied")
        wait_until_applied(self, start + a.duration + a.grace)
        converged_at = self.elapsed()
        self.stop.wait(a.quiet)
        self.sample_once()
        end = [s for s in self.samples if s[0] >= self.elapsed() - 1]
        time.sleep(2)  # the last records
        self.stop.set()
        for t in threads:
            t.join(timeout=30)
        _, have = unconverged(self)
        events = self.api.list_all(f"/api/v1/namespaces/{NS}/events", limit=2000)
        pvcs = self.api.list_all(f"/api/v1/namespaces/{NS}/persistentvolumeclaims")
        self.claim_phases = dict(collections.Counter(p.get("status", {}).get("phase") for p in pvcs))
        self.other_events = [(e.get("reason"), e["involvedObject"].get("name"), e.get("count"),
                              e.get("firstTimestamp"), e.get("lastTimestamp"), (e.get("message") or "")[:120])
                             for e in events if not (e.get("reason") or "").startswith("VolumeModification")]
        return self.ledger(have, baseline, end, faults_stopped, converged_at, events)

    # --- the ledger ----------------------------------------------------------------

    def ledger(self, have, baseline, end, faults_stopped, converged_at, events):
        n = self.a.claims
        received = collections.defaultdict(list)  # claim -> [(seen, pod, value, failed)]
        strays = []
        per_pod = collections.Counter()
        for seen, pod, r in self.calls:
            per_pod[pod] += 1
            name = r.get("name", "")
            i = int(name[4:]) if name.startswith("vol-") and name[4:].isdigit() else -1
            params = r.get("parameters") or {}
            if i < 0 or i >= n or set(params) != {"iops"} or r.get("context"):
                strays.append(r)
                continue
            received[i].append((seen, pod, params["iops"], "injectedFault" in r))
        wrong_pv, never_sent, not_asked, last_never_ok = [], [], [], []
        extra = collections.Counter()
        repeats = []  # a call for a value that had already succeeded
        for i in range(n):
            asked = self.asked.get(i, [])
            if have.get(i) != (asked[-1] if asked else None):
                wrong_pv.append((i, have.get(i), asked[-1:]))
            got = received.get(i, [])
            values = {v for _, _, v, _ in got}
            never_sent += [(i, v) for v in asked if v not in values]
            not_asked += [(i, v) for v in values if v not in asked]
            if asked and not any(v == asked[-1] and not failed for _, _, v, failed in got):
                last_never_ok.append(i)
            extra[len(got) - len(set(asked))] += 1
            ok = set()
            for seen, pod, v, failed in got:
                if v in ok:
                    repeats.append((seen, i, v, pod))
                if not failed:
                    ok.add(v)
        # Calls made by a pod that the Lease did not name when the call was
        # seen (the holder sampled every few seconds; a call within 15 s of a
        # change of holder is not counted: the old leader stops only once it
        # sees the change).
        not_holder = collections.Counter()
        for seen, pod, r in self.calls:
            holder, changed = None, -1e9
            for t, h in self.holders:
                if t > seen:
                    break
                holder, changed = h, t
            nxt = next((t for t, _ in self.holders if t > seen), 1e9)
            if holder is not None and pod != holder and seen - changed > 15 and nxt - seen > 15:
                not_holder[pod] += 1
        with open(os.path.join(self.work, "calls.jsonl"), "w") as f:
            for seen, pod, r in self.calls:
                f.write(json.dumps({"seen": seen, "pod": pod, **r}) + "\n")
        # From a value asked to the first call with it that succeeded, as
        # the record was seen (the PV patch follows within milliseconds).
        first_ok = {}
        for i, got in received.items():
            for seen, pod, v, failed in got:
                if not failed and (i, v) not in first_ok:
                    first_ok[(i, v)] = seen
        waits = sorted(first_ok[key] - t for key, t in self.ask_time.items() if key in first_ok)

        def pct(q):
            return round(waits[min(len(waits) - 1, int(q * len(waits)))], 1) if waits else None
        last_ok = max(first_ok.values(), default=None)
        # Each repeat next to the fault just before it (within 90 s).
        by_fault = collections.Counter()
        for seen, i, v, pod in repeats:
            cause = "none within 90 s before"
            for t, name, _ in reversed(self.faults):
                if t <= seen and seen - t <= 90 and not name.endswith(("-ready", "-resume")):
                    cause = name
                    break
            by_fault[cause] += 1
        # Events: what the server holds against what the calls imply (one
        # Started and one result per call seen).
        held = collections.Counter()
        warnings = collections.Counter()
        objects = collections.Counter()
        for e in events:
            c = e.get("count", 1) or 1
            held[e.get("reason", "")] += c
            objects[e.get("reason", "")] += 1
            if e.get("type") == "Warning":
                warnings[e.get("reason", "")] += c
        calls = sum(len(v) for v in received.values())
        failed_calls = sum(1 for v in received.values() for x in v if x[3])
        implied = {"VolumeModificationStarted": calls,
                   "VolumeModificationSuccessful": calls - failed_calls,
                   "VolumeModificationFailed": failed_calls}
        dropped = {r: implied[r] - held.get(r, 0) for r in implied}

        def curve(samples):
            per_min = collections.defaultdict(list)
            for t, pod, cid, usage, peak, rss, thr, vmrss in samples:
                per_min[int((t - self.run_start) // 60)].append((usage, peak, rss, thr, pod, vmrss))
            rows = []
            for m in sorted(per_min):
                xs = per_min[m]
                rows.append({"minute": m, "usage_max_mb": round(max(x[0] for x in xs) / 2**20, 1),
                             "max_usage_max_mb": round(max((x[1] or 0) for x in xs) / 2**20, 1),
                             "rss_max_mb": round(max((x[2] or 0) for x in xs) / 2**20, 1),
                             "vmrss_max_mb": round(max((x[5] or 0) for x in xs) / 2**20, 1),
                             "threads": f"{min(x[3] or 0 for x in xs)}-{max(x[3] or 0 for x in xs)}",
                             "pods": len({x[4] for x in xs})})
            return rows

        def mb(x):
            return None if x is None else round(x / 2**20, 1)

        return {
            "claims": n,
            "duration_s": self.a.duration, "fault_scale": self.a.fault_scale,
            "requests_asked": sum(len(v) for v in self.asked.values()),
            "pv_not_last_asked": len(wrong_pv), "pv_not_last_asked_examples": wrong_pv[:5],
            "values_never_sent_to_driver": len(never_sent), "never_sent_examples": never_sent[:5],
            "values_sent_never_asked": len(not_asked), "not_asked_examples": not_asked[:5],
            "stray_driver_calls": len(strays), "stray_examples": strays[:3],
            "last_value_never_succeeded": len(last_never_ok),
            "driver_calls": calls, "driver_calls_failed_injected": failed_calls,
            "driver_calls_per_pod": dict(per_pod),
            "driver_calls_by_a_pod_not_holding_the_lease": dict(not_holder),
            "driver_calls_beyond_one_per_value": dict(sorted(extra.items())),
            "repeats_of_a_succeeded_value": len(repeats),
            "repeats_by_fault_before": dict(by_fault),
            "repeat_examples": repeats[:10],
            "events_held_by_reason": dict(held), "event_objects_by_reason": dict(objects),
            "events_implied_by_calls": implied, "events_dropped": dropped,
            "warning_events_by_reason": dict(warnings),
            "claim_phases_at_end": getattr(self, "claim_phases", None),
            "other_events": getattr(self, "other_events", [])[:50],
            "faults": self.faults,
            "container_exits": self.exits,
            "lease_holders": self.holders,
            "user_retries": dict(self.api.retries),
            "next_value_waited_for_driver": {
                "claims": len(self.deferred),
                "one_second_waits_max": max(self.deferred.values(), default=0)},
            "asked_to_first_success_s": {"p50": pct(0.5), "p90": pct(0.9), "p99": pct(0.99),
                                          "max": pct(1.0)},
            "last_ask_at_s": round(max(self.ask_time.values(), default=0) - self.run_start, 1),
            "last_first_success_at_s": None if last_ok is None else round(last_ok - self.run_start, 1),
            "faults_stopped_at_s": round(faults_stopped - self.run_start, 1),
            "converged_at_s": round(converged_at - self.run_start, 1),
            "converged_after_faults_stopped_s": round(converged_at - faults_stopped, 1),
            "memory_mb": {
                "columns": "pod, cgroup usage, cgroup total_rss, threads, VmRSS",
                "baseline": [(s[1], mb(s[3]), mb(s[5]), s[6], mb(s[7])) for s in baseline],
                "end": [(s[1], mb(s[3]), mb(s[5]), s[6], mb(s[7])) for s in end],
                "peak_usage": mb(max((s[3] for s in self.samples), default=0)),
                "peak_max_usage": mb(max((s[4] or 0 for s in self.samples), default=0)),
                "peak_rss": mb(max((s[5] or 0 for s in self.samples), default=0)),
                "threads_peak": max((s[6] or 0 for s in self.samples), default=0),
                "peak_vmrss": mb(max((s[7] or 0 for s in self.samples), default=0)),
            },
            "per_minute": curve(self.samples),
        }


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--root", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--images", required=True, help="folder of corvane-image.tar, sample-driver-image.tar")
    p.add_argument("--claims", type=int, default=10000)
    p.add_argument("--duration", type=float, default=3600, help="seconds of requests and faults")
    p.add_argument("--fault-scale", type=float, default=1.0,
                   help="fault periods are 7, 11, 13, 17 minutes times this")
    p.add_argument("--etcd-pause", type=float, default=20)
    p.add_argument("--driver-failure-percent", type=int, default=10)
    p.add_argument("--grace", type=float, default=600, help="longest wait for convergence after")
    p.add_argument("--warmup", type=float, default=30)
    p.add_argument("--quiet", type=float, default=30, help="idle time before the end sample")
    p.add_argument("--users", type=int, default=32)
    p.add_argument("--sample-every", type=float, default=5)
    p.add_argument("--corvane-args", default="--kube-api-qps=400 --kube-api-burst=800 --workers=20 "
                   "--resync-period=60s --retry-interval-max=20s")
    p.add_argument("--time-limit", type=float, default=0,
                   help="hard bound in seconds of the whole soak (default: the run, its grace, 15 min)")
    a = p.parse_args()
    a.node = os.path.join(a.root, "scripts/node")
    a.controlplane = os.path.join(a.root, "scripts/controlplane")
    a.controlplane_bin = os.environ.get("CONTROLPLANE_BIN", os.path.join(a.root, "build-controlplane/bin"))
    a.corvane_image = os.path.join(a.images, "corvane-image.tar")
    a.driver_image = os.path.join(a.images, "sample-driver-image.tar")
    index = json.loads(subprocess.run(["tar", "-xOf", a.corvane_image, "index.json"],
                                      capture_output=True, check=True).stdout)
    a.version = index["manifests"][0]["annotations"]["org.opencontainers.image.ref.name"].split(":")[-1]
    limit = a.time_limit or a.duration + a.grace + 900

    soak = RealSoak(a)

    def on_signal(signum, _):
        soak.stop.set()
        raise Interrupted(f"signal {signum}")

    def on_alarm(signum, _):
        log(f"time limit of {limit:.0f} s reached")
        soak.stop.set()
        raise Interrupted("time limit")

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(int(limit))
    ledger = None
    try:
        ledger = soak.run()
    except Interrupted as e:
        log(f"stopped: {e}")
    except NodeTaken as e:
        log(f"not started: {e}")
        return 3
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        soak.stop.set()
        try:
            # Whatever failed, if etcd is paused it gets to run on, and the
            # node goes.
            pid = int(open(os.path.join(soak.node_dir, "cp", "etcd.pid")).read())
            os.kill(pid, signal.SIGCONT)
        except (OSError, ValueError):
            pass
        soak.stop_node()
    if ledger is None:
        return 2
    with open(os.path.join(a.work, "ledger.json"), "w") as f:
        json.dump(ledger, f, indent=1)
    print(json.dumps({k: v for k, v in ledger.items() if k not in ("per_minute",)}, indent=1))
    print("per minute (MB, threads):")
    for row in ledger["per_minute"]:
        print("  " + json.dumps(row))
    ok = ledger_ok(ledger)
    print("LEDGER " + ("OK" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
