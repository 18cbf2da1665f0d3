"""The ~200 KB whole reply in fresh processes: what each call costs in an interpreter that has done
nothing else, beside raw `http.client` + `json.loads` in fresh processes of its own.

A process that has just started has the allocator's thresholds at their defaults: a buffer of
128 KiB or more is mapped for each call and unmapped when freed, so every call faults its pages
in again. A long-running process that once held a larger buffer no longer does. The ~200 KB row of
bench_requests.py runs in a process that has done many other things before it; this one does not.

Each child is a new interpreter: it imports the client (`_sorvane`, or `http.client` and `json`),
builds it (a `Client`, or one keep-alive connection), makes one call that is not counted (the
first call sets things up: connections, threads, buffers), then CALLS calls, each timed, with the
process's minor page faults (`resource.getrusage(RUSAGE_SELF).ru_minflt`) and CPU time (every
thread) read around all of them. Children of the two kinds run in turn, A B A B ..., PAIRS pairs;
per kind the table gives the median over its processes of: CPU µs per call, page faults per call,
p50 µs per call (each process's own median). The CPU ratio is taken pair by pair, and its median
and its worst pair are reported (the target holds for every run, so the worst pair counts).

usage: bench_fresh.py [--quick] [--results FILE]
"""
from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys

import harness
import targets
from servers import HERE, REQUEST_JSON, Nginx, sorvane_config

PAIRS = 12
CALLS = 40
BIG_PATH = "/big/v1/chat/completions"

# The child: `kind` is "sorvane" or "raw"; prints one JSON line.
CHILD = r"""
import json, resource, sys, time
kind, calls, port, path, config, request = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6]
if kind == "sorvane":
    import _sorvane
    client = _sorvane.Client(config)
    call = lambda: client.chat_completions(request)
else:
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", port)
    body = request.encode()
    headers = {"Content-Type": "application/json", "Authorization": "Bearer x"}
    loads = json.loads
    def call():
        conn.request("POST", path, body, headers)
        r = conn.getresponse()
        out = r.read()
        if r.status != 200:
            raise RuntimeError(f"status {r.status}")
        return loads(out)
first = call()
usage = resource.getrusage(resource.RUSAGE_SELF)
flt0, cpu0 = usage.ru_minflt, usage.ru_utime + usage.ru_stime
lat = []
now = time.perf_counter
for _ in range(calls):
    t0 = now()
    call()
    lat.append(now() - t0)
usage = resource.getrusage(resource.RUSAGE_SELF)
lat.sort()
print(json.dumps({"faults": (usage.ru_minflt - flt0) / calls,
                  "cpu_us": (usage.ru_utime + usage.ru_stime - cpu0) / calls * 1e6,
                  "p50_us": lat[len(lat) // 2] * 1e6}))
"""

KINDS = (("_sorvane", "sorvane"), ("raw http.client + json.loads", "raw"))


def run_child(kind: str, calls: int, nginx: Nginx) -> dict:
    argv = [sys.executable, "-c", CHILD, kind, str(calls), str(nginx.port), BIG_PATH,
            sorvane_config(nginx.base + "/big/v1"), REQUEST_JSON]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=300, env=dict(os.environ))
    if out.returncode != 0:
        raise RuntimeError(f"{kind} child exited {out.returncode}: {out.stderr[-400:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> int:
    ap = harness.argument_parser("fewer pairs and calls")
    args = ap.parse_args()
    pairs, calls = (4, 20) if args.quick else (PAIRS, CALLS)
    runs: dict[str, list[dict]] = {name: [] for name, _ in KINDS}
    try:
        with Nginx() as nginx:
            for name, kind in KINDS:  # one of each first, not counted: files cached, server warm
                run_child(kind, calls, nginx)
            for _ in range(pairs):
                for name, kind in KINDS:
                    runs[name].append(run_child(kind, calls, nginx))
    except RuntimeError as e:
        print(f"- skipped: 200 KB reply in fresh processes: {e}")
        return 0

    med = statistics.median
    ratios = [m["cpu_us"] / f["cpu_us"] for m, f in zip(runs["_sorvane"], runs[KINDS[1][0]])]
    data = {
        "pairs": pairs,
        "calls": calls,
        "kinds": {name: {"cpu_us": med(r["cpu_us"] for r in rs), "faults": med(r["faults"] for r in rs),
                         "p50_us": med(r["p50_us"] for r in rs),
                         "cpu_us_range": [min(r["cpu_us"] for r in rs), max(r["cpu_us"] for r in rs)],
                         "faults_range": [min(r["faults"] for r in rs), max(r["faults"] for r in rs)]}
                  for name, rs in runs.items()},
        "cpu_ratio": med(ratios),
        "cpu_ratio_worst": max(ratios),
        "cpu_ratios": ratios,
    }
    print(f"\n### 200 KB reply in fresh processes ({pairs} processes of each, in turn; {calls} calls each "
          f"after one uncounted call)\n")
    print("| client | CPU µs per call (median; min–max) | page faults per call (median; min–max) | p50 µs |")
    print("|---|---:|---:|---:|")
    for name, k in data["kinds"].items():
        print(f"| {name} | {k['cpu_us']:,.0f} ({k['cpu_us_range'][0]:,.0f}–{k['cpu_us_range'][1]:,.0f}) | "
              f"{k['faults']:.1f} ({k['faults_range'][0]:.1f}–{k['faults_range'][1]:.1f}) | {k['p50_us']:,.0f} |")
    print(f"\n- CPU per call against the raw floor, pair by pair: median {data['cpu_ratio']:.2f}x, "
          f"worst pair {data['cpu_ratio_worst']:.2f}x ({', '.join(f'{r:.2f}' for r in ratios)})")
    harness.save_section(args.results, "fresh", data)
    targets.print_for("fresh", data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
