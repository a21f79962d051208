"""The soaks' client of the API server and their log, shared by the
simulator soak (soak.py) and the real one (real.py). Standard library only.
"""

import collections
import http.client
import json
import ssl
import sys
import threading
import time


def log(msg):
    print(time.strftime("%H:%M:%S ") + msg, file=sys.stderr, flush=True)


class Api:
    """A small client of the simulator: one keep-alive connection per thread,
    retried on connection errors, 429 and 5xx as a patient user would."""

    def __init__(self, url, token, cafile):
        host, port = url.removeprefix("https://").rsplit(":", 1)
        self.host, self.port = host, int(port)
        self.headers = {"Authorization": "Bearer " + token}
        self.ctx = ssl.create_default_context(cafile=cafile)
        self.local = threading.local()
        self.retries = collections.Counter()

    def _conn(self):
        c = getattr(self.local, "conn", None)
        if c is None:
            c = http.client.HTTPSConnection(self.host, self.port, context=self.ctx, timeout=60)
            self.local.conn = c
        return c

    def call(self, method, path, body=None, ctype="application/json", retry=True, deadline=120):
        end = time.monotonic() + deadline
        data = None if body is None else (body if isinstance(body, str) else json.dumps(body))
        while True:
            try:
                c = self._conn()
                h = dict(self.headers)
                if data is not None:
                    h["Content-Type"] = ctype
                c.request(method, path, body=data, headers=h)
                r = c.getresponse()
                payload = r.read()
                if retry and (r.status == 429 or r.status >= 500) and time.monotonic() < end:
                    self.retries[r.status] += 1
                    time.sleep(float(r.getheader("Retry-After") or 0.2))
                    continue
                return r.status, (json.loads(payload) if payload else None)
            except (OSError, http.client.HTTPException):
                self.local.conn = None
                if not retry or time.monotonic() >= end:
                    raise
                self.retries["connection"] += 1
                time.sleep(0.2)

    def list_all(self, path, limit=1000):
        items, cont = [], ""
        while True:
            sep = "&" if "?" in path else "?"
            st, body = self.call("GET", f"{path}{sep}limit={limit}&continue={cont}")
            if st == 410:  # continue token from before a compaction: start over
                items, cont = [], ""
                continue
            if st != 200:
                raise RuntimeError(f"list {path}: HTTP {st}: {body}")
            items += body.get("items") or []
            cont = body.get("metadata", {}).get("continue", "")
            if not cont:
                return items
