"""The table of bench/informers/run from its JSON lines: one row per program
and size, each figure the median over that row's runs (the sync time's range
beside it), the idle columns from the first run (the one that idles longest). Then the
ratios by which the benchmark is judged, and the programs' empty idle."""
import json
import statistics
import sys

rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
groups = {}
for r in rows:
    groups.setdefault((r["program"], r["pairs"]), []).append(r)


def mb(b):
    return f"{b / 2**20:.1f}"


def size(pairs):
    return f"{pairs // 1000}k" if pairs % 1000 == 0 else str(pairs)


def med(values):
    return statistics.median(values)


def figures(runs):
    """The row's figures: medians over the runs, idle ones from the first run."""
    n = runs[0]["result"]["objects"]
    per = lambda f: med([f(r["result"]) for r in runs])
    longest = min(runs, key=lambda r: r.get("run", 1))["result"]
    syncs = [r["result"]["sync_seconds"] for r in runs]
    return {
        "runs": len(runs),
        "sync": med(syncs), "sync_min": min(syncs), "sync_max": max(syncs),
        "cpu": per(lambda x: x["synced"]["cpu"] - x["before"]["cpu"]),
        "rss": per(lambda x: (x["synced"]["rss"] - x["before"]["rss"]) / n),
        "private": per(lambda x: (x["synced"]["private"] - x["before"]["private"]) / n),
        "trim_rss": per(lambda x: (x["trimmed"]["rss"] - x["before"]["rss"]) / n),
        "trim_private": per(lambda x: (x["trimmed"]["private"] - x["before"]["private"]) / n),
        "idle_rss": longest["idle"]["rss"], "idle_private": longest["idle"]["private"],
        "idle_cpu": longest["idle"]["cpu"] - longest["synced"]["cpu"],
        "idle_seconds": longest["idle_seconds"],
    }


table = {key: figures(runs) for key, runs in groups.items()}
print("| program | pairs | runs | sync (median; min-max) | CPU to sync | RSS per object "
      "| private per object | idle: RSS | idle: private | idle: CPU (over) "
      "| after GC/trim: RSS, private per object |")
print("|---|---|---|---|---|---|---|---|---|---|---|")
for (program, pairs), f in table.items():
    print(f"| {program} | {size(pairs)} | {f['runs']} "
          f"| {f['sync']:.2f} s ({f['sync_min']:.2f}-{f['sync_max']:.2f}) | {f['cpu']:.2f} s "
          f"| {f['rss']:.0f} B | {f['private']:.0f} B "
          f"| {mb(f['idle_rss'])} MB | {mb(f['idle_private'])} MB "
          f"| {f['idle_cpu']:.2f} s ({f['idle_seconds']:.0f} s) "
          f"| {f['trim_rss']:.0f} B, {f['trim_private']:.0f} B |")

print()
print("ratios of the medians (corvane / the other):")
print("| pairs | sync: corvane / client-go | private per object: corvane / client-go-strip "
      "| corvane / client-go-same-fields |")
print("|---|---|---|---|")
for pairs in sorted({p for _, p in table}):
    c = table.get(("corvane", pairs))
    if not c:
        continue
    def ratio(other, col):
        o = table.get((other, pairs))
        return f"{c[col] / o[col]:.2f}" if o and o[col] else "-"
    print(f"| {size(pairs)} | {ratio('client-go', 'sync')} | {ratio('client-go-strip', 'private')} "
          f"| {ratio('client-go-same-fields', 'private')} |")

print()
print("empty, before the caches start (first size, the run that idled longest before):")
print("| program | RSS | private | CPU since the start (over) |")
print("|---|---|---|---|")
first = rows[0]["pairs"]
for (program, pairs), runs in groups.items():
    if pairs != first:
        continue
    r = max(runs, key=lambda r: r["idle_before"])
    b = r["result"]["before"]
    print(f"| {program} | {mb(b['rss'])} MB | {mb(b['private'])} MB | {b['cpu']:.2f} s ({r['idle_before']} s) |")
