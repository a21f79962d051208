#!/usr/bin/env python3
"""The fault soak: corvane against the API server simulator and the sample
driver on loopback, with 10,000 bound claims each asked for three successive
values while API, driver and Lease faults are injected, and corvane restarted
whenever it exits. At the end a ledger checks every claim. See README.md.

Standard library only; run through bench/soak/run, which builds the programs.
"""

import argparse
import collections
import http.client
import json
import os
import random
import signal
import socket
import subprocess
import sys
import threading
import time

from api import Api, log
from users import (DRIVER, KEY, NS, iops_call, ledger_ok, start_users, unconverged,
                   wait_until_applied)

LEASE = "external-resizer-disk-csi-example"


def proc_status(pid):
    """Resident memory (kB) and thread count of a process, or None."""
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
        return int(fields["VmRSS"].split()[0]), int(fields["Threads"])
    except (OSError, KeyError, ValueError):
        return None


def heap_stats(pid, logpath):
    """glibc's own figures for a process's heap, asked through gdb (when it
    is installed) and read back from the process's log: bytes taken from
    the system and bytes in use, in kB; the difference is free memory that
    the allocator holds. None when gdb is missing or fails."""
    try:
        before = os.path.getsize(logpath)
        subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "call (void)malloc_stats()",
                        "-ex", "detach"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60, check=True)
        with open(logpath, errors="replace") as f:
            f.seek(before)
            text = f.read()
        total = text[text.rindex("Total (incl. mmap):"):].split("\n")
        system = int(total[1].split("=")[1]) // 1024
        in_use = int(total[2].split("=")[1]) // 1024
        return {"system_kb": system, "in_use_kb": in_use}
    except (OSError, ValueError, IndexError, subprocess.SubprocessError):
        return None


class Soak:
    def __init__(self, args):
        self.a = args
        self.work = args.work
        self.stop = threading.Event()
        self.faults_on = threading.Event()
        self.lock = threading.Lock()
        self.asked = collections.defaultdict(list)  # claim index -> values asked, in order
        self.received = set()  # (claim index, value) that reached the driver
        self.deferred = collections.Counter()  # claim index -> times its next step waited
        self.exits = []  # (time, incarnation, status, reason)
        self.samples = []  # (time, incarnation, rss kB, threads)
        self.injected = collections.Counter()
        self.flaps = 0
        self.driver_restarts = 0
        self.corvane = None
        self.incarnation = 0
        self.t0 = time.monotonic()
        self.failed = None

    # --- processes -------------------------------------------------------------

    def start_sim(self):
        d = os.path.join(self.work, "cluster")
        self.sim = subprocess.Popen(
            [self.a.sim, f"--dir={d}", "--port=0", "--threads=256", "--bookmark-interval-ms=2000"],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.work, "sim.log"), "w"))
        for _ in range(300):
            if os.path.exists(os.path.join(d, "ready")):
                break
            time.sleep(0.1)
        url = open(os.path.join(d, "ready")).read().strip()
        self.kubeconfig = os.path.join(d, "kubeconfig")
        self.api = Api(url, open(os.path.join(d, "token")).read().strip(),
                       os.path.join(d, "ca.crt"))
        log(f"simulator at {url}")

    def start_driver(self):
        self.sock = os.path.join(self.work, "csi.sock")
        self.driver = subprocess.Popen(
            [self.a.driver, f"--endpoint={self.sock}", f"--name={DRIVER}", "--quiet",
             f"--record={os.path.join(self.work, 'driver-requests.jsonl')}",
             f"--flaky-volumes={self.a.flaky_volumes}", f"--slow-volumes={self.a.slow_volumes}"],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.work, "driver.log"), "a"))
        for _ in range(100):
            if os.path.exists(self.sock):
                return
            time.sleep(0.1)
        raise RuntimeError("the sample driver did not start")

    def start_corvane(self):
        self.incarnation += 1
        logf = open(os.path.join(self.work, f"corvane-{self.incarnation}.log"), "w")
        env = dict(os.environ, POD_NAMESPACE=NS)
        self.corvane = subprocess.Popen(
            [self.a.corvane, f"--kubeconfig={self.kubeconfig}", f"--csi-address={self.sock}",
             "--resync-period=60s", "--workers=20", "--kube-api-qps=400", "--kube-api-burst=800",
             "--retry-interval-max=20s", "--timeout=10s", "-v=2"],
            env=env, stdout=subprocess.DEVNULL, stderr=logf)

    def corvane_log(self):
        return os.path.join(self.work, f"corvane-{self.incarnation}.log")

    def supervise(self):
        """Restarts corvane whenever it exits, as the kubelet would."""
        while not self.stop.is_set():
            p = self.corvane
            try:
                status = p.wait(timeout=0.5)
            except subprocess.TimeoutExpired:
                continue
            if self.stop.is_set():
                break
            self.exits.append((self.elapsed(), self.incarnation, status, self.exit_reason(status)))
            log(f"corvane {self.incarnation} exited with {status}: {self.exits[-1][3]}")
            time.sleep(1)  # the kubelet's first restart delay is about this
            self.start_corvane()

    def exit_reason(self, status):
        path = os.path.join(self.work, f"corvane-{self.incarnation}.log")
        lines = open(path, errors="replace").read().splitlines()
        fatal = [l for l in lines if l.startswith("F")]
        if fatal:
            return fatal[-1].split("] ", 1)[-1][:160]
        lost = [l for l in lines if "Lost connection" in l]
        if lost:
            return lost[-1].split("] ", 1)[-1][:160]
        if status < 0:
            return f"signal {-status}"
        return (lines[-1].split("] ", 1)[-1][:160]) if lines else "no log"

    def guarded(self, f, *args):
        """Runs one thread of the soak; a failure ends the soak, not silently the thread."""
        try:
            f(*args)
        except Exception as e:  # noqa: BLE001
            log(f"{f.__name__} failed: {e!r}")
            self.failed = f"{f.__name__}: {e!r}"
            self.stop.set()

    def elapsed(self):
        return round(time.monotonic() - self.t0, 1)

    # --- the cluster's objects -----------------------------------------------

    def create_objects(self):
        n = self.a.claims
        pv = {"apiVersion": "v1", "kind": "PersistentVolume",
              "metadata": {"name": "pv-$i"},
              "spec": {"capacity": {"storage": "10Gi"}, "accessModes": ["ReadWriteOnce"],
                       "csi": {"driver": DRIVER, "volumeHandle": "vol-$i"},
                       "claimRef": {"namespace": NS, "name": "claim-$i"}},
              "status": {"phase": "Bound"}}
        pvc = {"apiVersion": "v1", "kind": "PersistentVolumeClaim",
               "metadata": {"name": "claim-$i", "namespace": NS},
               "spec": {"accessModes": ["ReadWriteOnce"],
                        "resources": {"requests": {"storage": "10Gi"}}, "volumeName": "pv-$i"},
               "status": {"phase": "Bound"}}
        for spec in ({"resource": "persistentvolumes", "count": n, "template": pv},
                     {"resource": "persistentvolumeclaims", "namespace": NS, "count": n,
                      "template": pvc}):
            st, body = self.api.call("POST", "/sim/bulk", spec)
            if st != 201:
                raise RuntimeError(f"bulk create: {st} {body}")
        lease = {"apiVersion": "coordination.k8s.io/v1", "kind": "Lease",
                 "metadata": {"name": LEASE, "namespace": NS},
                 "spec": {"holderIdentity": socket.gethostname(), "leaseDurationSeconds": 15}}
        st, body = self.api.call(
            "POST", f"/apis/coordination.k8s.io/v1/namespaces/{NS}/leases", lease)
        if st != 201:
            raise RuntimeError(f"create lease: {st} {body}")
        log(f"{n} bound claims and their volumes created")

    def set_holder(self, holder):
        now = time.strftime("%Y-%m-%dT%H:%M:%S.000000Z", time.gmtime())
        self.api.call("PATCH", f"/apis/coordination.k8s.io/v1/namespaces/{NS}/leases/{LEASE}",
                      {"spec": {"holderIdentity": holder, "renewTime": now}},
                      ctype="application/merge-patch+json")

    # --- the load ----------------------------------------------------------------

    def follow_driver_record(self):
        """Reads the driver's record of modification calls as it grows, so
        that users know which values have reached the driver."""
        path = os.path.join(self.work, "driver-requests.jsonl")
        offset, rest = 0, b""
        while not self.stop.wait(0.5):
            try:
                with open(path, "rb") as f:
                    f.seek(offset)
                    chunk = f.read()
            except FileNotFoundError:
                continue
            offset += len(chunk)
            lines = (rest + chunk).split(b"\n")
            rest = lines.pop()  # a line still being written
            got = [c for c in map(iops_call, map(json.loads, lines)) if c]
            with self.lock:
                self.received.update(got)

    def renew_lease(self):
        holder = socket.gethostname()
        while not self.stop.wait(2):
            try:
                if not self.flapping:
                    self.set_holder(holder)
            except Exception as e:  # noqa: BLE001 - keep renewing
                log(f"lease renewal: {e}")

    def flap_lease(self):
        rng = random.Random(7)
        me = socket.gethostname()
        while not self.stop.wait(rng.uniform(40, 80)):
            if not self.faults_on.is_set():
                continue
            self.flapping = True
            other = rng.choice(["other-node", ""])
            self.set_holder(other)
            self.flaps += 1
            self.stop.wait(rng.uniform(5, 15))
            self.set_holder(me)
            self.flapping = False

    FAULTS = [
        ("429", {"verb": "*", "resource": "*", "code": 429, "retryAfterSeconds": 1, "count": 40}),
        ("500 patch pv", {"verb": "patch", "resource": "persistentvolumes", "code": 500,
                          "count": 25}),
        ("500 list", {"verb": "list", "resource": "*", "code": 500, "count": 4}),
        ("500 watch", {"verb": "watch", "resource": "*", "code": 500, "count": 3}),
        ("500 events", {"verb": "*", "resource": "events", "code": 500, "count": 30}),
        ("slow", {"verb": "*", "resource": "*", "code": 0, "delayMs": 1500, "count": 60}),
        ("slow patch pv", {"verb": "patch", "resource": "persistentvolumes", "code": 0,
                           "delayMs": 4000, "count": 20}),
    ]

    def inject(self):
        rng = random.Random(11)
        while not self.stop.wait(rng.uniform(1, 4)):
            if not self.faults_on.is_set():
                continue
            r = rng.random()
            if r < 0.55:
                name, spec = rng.choice(self.FAULTS)
                # Faults that nothing matched lapse, so they do not pile up
                # while corvane is down or its controller stopped.
                self.api.call("POST", "/sim/faults", dict(spec, durationMs=15000))
            elif r < 0.7:
                name = "watches closed"
                self.api.call("POST", "/sim/close-watches")
            elif r < 0.8:
                name = "watches cut"
                self.api.call("POST", "/sim/close-watches?abrupt=true")
            elif r < 0.87:
                name = "compaction (410)"
                self.api.call("POST", "/sim/compact")
                self.api.call("POST", "/sim/close-watches?abrupt=true")
            else:
                continue
            self.injected[name] += 1

    def restart_driver_at(self, times):
        for at in times:
            while not self.stop.is_set() and time.monotonic() < at:
                time.sleep(0.5)
            if self.stop.is_set():
                return
            self.driver.send_signal(signal.SIGTERM)
            self.driver.wait()
            self.start_driver()
            self.driver_restarts += 1
            log("driver restarted")

    def sample(self):
        while not self.stop.wait(2):
            p = self.corvane
            s = proc_status(p.pid) if p else None
            if s:
                self.samples.append((self.elapsed(), self.incarnation) + s)
            try:  # the simulator keeps a log of every request: keep it short
                self.api.call("DELETE", "/sim/requests", retry=False)
            except (OSError, http.client.HTTPException):
                pass

    # --- the run -----------------------------------------------------------------

    def run(self):
        a = self.a
        self.flapping = False
        self.start_sim()
        self.create_objects()
        self.start_driver()
        self.start_corvane()
        threads = [threading.Thread(target=self.guarded, args=(f,), daemon=True) for f in
                   (self.supervise, self.renew_lease, self.flap_lease, self.inject, self.sample,
                    self.follow_driver_record)]
        for t in threads:
            t.start()
        # Baseline: corvane with its caches filled, before any request.
        self.stop.wait(a.warmup)
        baseline = proc_status(self.corvane.pid)
        self.baseline_heap = heap_stats(self.corvane.pid, self.corvane_log())
        log(f"baseline after {a.warmup}s: RSS {baseline[0]} kB, {baseline[1]} threads")

        start = time.monotonic()
        active = a.duration * 0.8
        span = active / 3
        users = start_users(self, start, span, patch_deadline=600)
        self.faults_on.set()
        restarts = threading.Thread(
            target=self.guarded, daemon=True,
            args=(self.restart_driver_at, [start + a.duration * 0.35, start + a.duration * 0.62]))
        restarts.start()
        fault_end = start + a.duration * 0.85
        while time.monotonic() < fault_end and not self.stop.is_set():
            time.sleep(1)
        if self.failed:
            raise RuntimeError("the soak itself failed: " + self.failed)
        self.faults_on.clear()
        self.api.call("DELETE", "/sim/faults")
        for t in users:
            t.join()
        log("faults stopped; waiting for the last values to be applied")
        wait_until_applied(self, start + a.duration + a.grace)
        converged_at = round(time.monotonic() - start, 1)
        self.stop.wait(a.quiet)
        end_state = proc_status(self.corvane.pid)
        end_heap = heap_stats(self.corvane.pid, self.corvane_log())
        self.stop.set()
        _, have = unconverged(self)
        ledger = self.ledger(have, baseline, end_state, converged_at)
        # A fresh corvane against the final state, caches filled: the level
        # that the end state is to be compared with (the objects now carry
        # their annotations, and events exist).
        self.corvane.send_signal(signal.SIGTERM)
        self.corvane.wait(timeout=10)
        self.start_corvane()
        time.sleep(2)
        self.set_holder(socket.gethostname())
        time.sleep(self.a.warmup)
        fresh = proc_status(self.corvane.pid)
        ledger["rss_kb"]["fresh_start_on_final_state"] = fresh[0] if fresh else None
        ledger["threads"]["fresh_start_on_final_state"] = fresh[1] if fresh else None
        ledger["heap"] = {"baseline": self.baseline_heap, "end": end_heap,
                          "fresh_start_on_final_state": heap_stats(self.corvane.pid,
                                                                   self.corvane_log())}
        self.corvane.send_signal(signal.SIGTERM)
        self.driver.send_signal(signal.SIGTERM)
        for p in (self.corvane, self.driver):
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        self.sim.send_signal(signal.SIGTERM)
        self.sim.wait(timeout=10)
        return ledger

    # --- the ledger ----------------------------------------------------------------

    def ledger(self, have, baseline, end_state, converged_at):
        n = self.a.claims
        received = collections.defaultdict(list)  # claim -> (value, failed injected)
        strays = []
        with open(os.path.join(self.work, "driver-requests.jsonl")) as f:
            for line in f:
                r = json.loads(line)
                if not r["method"].endswith("ModifyVolumeProperties"):
                    continue
                name = r["name"]
                i = int(name[4:]) if name.startswith("vol-") and name[4:].isdigit() else -1
                params = r.get("parameters", {})
                if i < 0 or i >= n or set(params) != {"iops"} or r.get("context"):
                    strays.append(line.strip())
                    continue
                received[i].append((params["iops"], "injectedFault" in r))
        wrong_pv, never_sent, not_asked, last_never_ok = [], [], [], []
        extra = collections.Counter()
        for i in range(n):
            asked = self.asked.get(i, [])
            if have.get(i) != (asked[-1] if asked else None):
                wrong_pv.append((i, have.get(i), asked[-1:]))
            got = received.get(i, [])
            values = {v for v, _ in got}
            never_sent += [(i, v) for v in asked if v not in values]
            not_asked += [(i, v) for v in values if v not in asked]
            if asked and not any(v == asked[-1] and not failed for v, failed in got):
                last_never_ok.append(i)
            extra[len(got) - len(set(asked))] += 1
        events = self.api.list_all(f"/api/v1/namespaces/{NS}/events")
        per_claim = collections.defaultdict(collections.Counter)
        for e in events:
            io = e.get("involvedObject", {})
            per_claim[io.get("name", "")][e.get("reason", "")] += e.get("count", 1) or 1
        event_dist = {}
        for reason in ("VolumeModificationStarted", "VolumeModificationSuccessful",
                       "VolumeModificationFailed"):
            c = collections.Counter(per_claim[f"claim-{i}"][reason] for i in range(n))
            event_dist[reason] = dict(sorted(c.items()))
        rss = [s[2] for s in self.samples]
        thr = [s[3] for s in self.samples]
        return {
            "claims": n,
            "requests_asked": sum(len(v) for v in self.asked.values()),
            "pv_not_last_asked": len(wrong_pv), "pv_not_last_asked_examples": wrong_pv[:5],
            "values_never_sent_to_driver": len(never_sent), "never_sent_examples": never_sent[:5],
            "values_sent_never_asked": len(not_asked), "not_asked_examples": not_asked[:5],
            "stray_driver_calls": len(strays), "stray_examples": strays[:3],
            "last_value_never_succeeded": len(last_never_ok),
            "driver_calls": sum(len(v) for v in received.values()),
            "driver_calls_beyond_one_per_value": dict(sorted(extra.items())),
            "events_per_claim_by_reason": event_dist,
            "exits": self.exits,
            "injected_api_faults": dict(self.injected),
            "lease_flaps": self.flaps, "driver_restarts": self.driver_restarts,
            "user_retries": dict(self.api.retries),
            "next_value_waited_for_driver": {
                "claims": len(self.deferred),
                "one_second_waits_max": max(self.deferred.values(), default=0)},
            "converged_after_s": converged_at,
            "rss_kb": {"baseline": baseline[0], "peak": max(rss, default=0),
                       "end": end_state[0] if end_state else None},
            "threads": {"baseline": baseline[1], "peak": max(thr, default=0),
                        "end": end_state[1] if end_state else None},
            "samples_every_10": self.samples[::5],
        }


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--build", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--claims", type=int, default=10000)
    p.add_argument("--duration", type=float, default=600, help="seconds of requests and faults")
    p.add_argument("--grace", type=float, default=120, help="longest wait for convergence after")
    p.add_argument("--warmup", type=float, default=20)
    p.add_argument("--quiet", type=float, default=20, help="idle time before the end sample")
    p.add_argument("--users", type=int, default=32)
    p.add_argument("--flaky-volumes", default="10:30:Unavailable:injected by the soak")
    p.add_argument("--slow-volumes", default="5:1500ms")
    a = p.parse_args()
    a.sim = os.path.join(a.build, "tools/apiserver-sim/apiserver-sim")
    a.driver = os.path.join(a.build, "tools/sample-driver/sample-driver")
    a.corvane = os.path.join(a.build, "cmd/corvane")
    soak = Soak(a)
    try:
        ledger = soak.run()
    finally:
        soak.stop.set()
        for name in ("corvane", "driver", "sim"):
            proc = getattr(soak, name, None)
            if proc and proc.poll() is None:
                proc.kill()
    samples = ledger.pop("samples_every_10")
    with open(os.path.join(a.work, "ledger.json"), "w") as f:
        json.dump(dict(ledger, samples=samples), f, indent=1)
    print(json.dumps(ledger, indent=1))
    ok = ledger_ok(ledger)
    print("LEDGER " + ("OK" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
