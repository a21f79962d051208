"""The soaks' users, the same in the simulator soak (soak.py) and the real
one (real.py): each claim is asked for three successive values of KEY, one
phase per value, each as a user who waits for one change before asking the
next. Standard library only.
"""

import heapq
import threading
import time

from api import log

DRIVER = "disk.csi.example"
KEY = DRIVER + "/iops"
NS = "soak"  # the claims


def value(k, i):
    """Step k's value for claim i: unique per claim and step, so that a stray
    value shows."""
    return str(k * 100000 + i)


def iops_call(record):
    """(claim index, value asked) of a driver's record of a call that set the
    iops of a soak claim's volume ("vol-<i>"), or None for any other call."""
    name, params = record.get("name", ""), record.get("parameters") or {}
    if name.startswith("vol-") and name[4:].isdigit() and "iops" in params:
        return int(name[4:]), params["iops"]
    return None


def ask(soak, start, span, worker, workers, patch_deadline, on_ask=None):
    """One user thread's share of the claims (every `workers`-th from
    `worker`): step k of claim i at a time of its own within the first 60 %
    of phase k (which begins at start + (k-1)*span), but only once the driver
    has received step k-1; until then the step is put back by a second, and
    after soak.users_deadline it is given up (the ledger shows it).

    `soak` holds the state the users share with the rest of the soak: a
    (its settings: claims), api, stop, lock and, under lock, asked (claim ->
    values asked, in order), received ((claim, value) that reached the
    driver) and deferred (claim -> times its next step waited). `on_ask(i, v)`
    is called under the lock when a value is asked."""
    n = soak.a.claims
    plan = []
    for k in range(1, 4):
        phase = start + (k - 1) * span
        for i in range(worker, n, workers):
            plan.append((phase + 0.6 * span * i / n, k, i))
    heapq.heapify(plan)
    while plan:
        at, k, i = heapq.heappop(plan)
        while not soak.stop.is_set() and time.monotonic() < at:
            time.sleep(max(0.0, min(0.5, at - time.monotonic())))
        if soak.stop.is_set():
            return
        if k > 1:
            with soak.lock:
                ready = (i, value(k - 1, i)) in soak.received
            if not ready:
                if time.monotonic() > soak.users_deadline:
                    log(f"claim-{i}: value {value(k - 1, i)} never reached the driver")
                    continue
                with soak.lock:
                    soak.deferred[i] += 1
                heapq.heappush(plan, (time.monotonic() + 1, k, i))
                continue
        v = value(k, i)
        with soak.lock:
            soak.asked[i].append(v)
            if on_ask:
                on_ask(i, v)
        st, body = soak.api.call(
            "PATCH", f"/api/v1/namespaces/{NS}/persistentvolumeclaims/claim-{i}",
            {"metadata": {"annotations": {KEY: v}}}, ctype="application/merge-patch+json",
            deadline=patch_deadline)
        if st != 200:
            log(f"user patch of claim-{i} failed: {st} {body}")


def unconverged(soak):
    """How many claims' PVs do not yet record the last value asked, and what
    the iops annotation of every soak PV ("pv-<i>") holds (None: unset)."""
    pvs = soak.api.list_all("/api/v1/persistentvolumes")
    with soak.lock:
        want = {i: v[-1] for i, v in soak.asked.items()}
    have = {int(p["metadata"]["name"][3:]): (p["metadata"].get("annotations") or {}).get(KEY)
            for p in pvs if p["metadata"]["name"].startswith("pv-")}
    return sum(1 for i, v in want.items() if have.get(i) != v), have


def start_users(soak, start, span, patch_deadline, on_ask=None):
    """Starts soak.a.users user threads (run by soak.guarded) for the three
    phases of `span` seconds from `start` (monotonic); they give up waiting
    at start + soak.a.duration. Returns the threads."""
    soak.users_deadline = start + soak.a.duration
    threads = [threading.Thread(target=soak.guarded, daemon=True,
                                args=(ask, soak, start, span, w, soak.a.users, patch_deadline,
                                      on_ask))
               for w in range(soak.a.users)]
    for t in threads:
        t.start()
    return threads


def wait_until_applied(soak, deadline):
    """Waits until every claim's PV records the last value asked, `deadline`
    (monotonic) has passed or the soak stops."""
    while True:
        missing, _ = unconverged(soak)
        log(f"{missing} claims not yet applied as last asked")
        if missing == 0 or time.monotonic() > deadline or soak.stop.is_set():
            return
        time.sleep(5)


# The ledger's figures that must be zero: every PV records the last value
# asked, the driver got every value asked, nothing never asked and no stray
# call, and a call with each claim's last value succeeded.
LEDGER_ZEROS = ("pv_not_last_asked", "values_never_sent_to_driver", "values_sent_never_asked",
                "stray_driver_calls", "last_value_never_succeeded")


def ledger_ok(ledger):
    return all(ledger[k] == 0 for k in LEDGER_ZEROS)
