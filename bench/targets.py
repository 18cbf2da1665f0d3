"""The performance targets of the module, each computed from one run's results against its floor.

Every benchmark script saves its rows into the results file (build/bench-results.json) and prints
the targets its section can answer; `bench_targets.py` prints them all as one table at the end of
`bench/run.sh`. A target compares `_sorvane` with the floor measured in the same run:
  - a ratio (the module's figure over the floor's), or
  - an added amount (the module's figure minus the floor's), or
  - a plain amount where the target is absolute (KiB per stream, ms per Client).
"""
from __future__ import annotations

from dataclasses import asdict, dataclass, is_dataclass
from typing import Callable

LONG = "long stream, 2,000 chunks"
FIRST = "first chunk, 10-chunk stream"
BIG = "200 KB reply, blocking, 1 thread"


@dataclass
class Outcome:
    module: str  # the module's figure, as text
    floor: str  # the floor's figure, as text
    value: float  # what is held against the limit
    shown: str  # `value` as text ("0.83x", "+212 µs", "27.1 KiB")
    ceiling: str = ""  # wrk's figure for the same shape, when there is one


@dataclass
class Target:
    section: str
    name: str
    goal: str
    limit: float
    at_most: bool  # True: value <= limit; False: value >= limit
    compute: Callable[[dict], Outcome | None]

    def met(self, o: Outcome) -> bool:
        return o.value <= self.limit if self.at_most else o.value >= self.limit


def _rows(section: dict) -> list[dict]:
    return section.get("rows", [])


def _find(rows: list[dict], scenario: str, client_prefix: str) -> dict | None:
    """The row of `scenario` whose client starts with `client_prefix`; the targets are the
    OpenAI-compatible road's, so the module's Anthropic rows count only when asked for."""

    def matches(client: str) -> bool:
        return client.startswith(client_prefix) and ("anthropic" not in client or "anthropic" in client_prefix)

    return next((r for r in rows if r["scenario"] == scenario and matches(r["client"])), None)


def _us(x: float | None) -> str:
    return "—" if x is None else f"{x:,.0f} µs"


def _rate(r: dict) -> str:
    return f"{r['rate']:,.0f} {r['unit']}"


def _pair(scenario: str, module: str, floor: str = "raw"):
    def get(data: dict):
        rows = _rows(data)
        return _find(rows, scenario, module), _find(rows, scenario, floor), rows

    return get


def _p50_ratio(scenario: str, ceiling: str):
    def compute(data: dict) -> Outcome | None:
        m, f, rows = _pair(scenario, "_sorvane")(data)
        if not m or not f:
            return None
        w = _find(rows, ceiling, "wrk")
        return Outcome(_us(m["p50_us"]), _us(f["p50_us"]), m["p50_us"] / f["p50_us"],
                       f"{m['p50_us'] / f['p50_us']:.2f}x", f"p50 {_us(w['p50_us'])}" if w else "")

    return compute


def _cpu_ratio(scenario: str, key: str = "cpu_us"):
    """The module's figure `key` (CPU per request, or a latency percentile) over the floor's."""

    def compute(data: dict) -> Outcome | None:
        m, f, _ = _pair(scenario, "_sorvane")(data)
        if not m or not f or not m.get(key) or not f.get(key):
            return None
        return Outcome(_us(m[key]), _us(f[key]), m[key] / f[key], f"{m[key] / f[key]:.2f}x")

    return compute


def _rate_ratio(scenario: str, module: str, floor: str, ceiling: str | None = None, per: int = 1):
    def compute(data: dict) -> Outcome | None:
        m, f, rows = _pair(scenario, module, floor)(data)
        if not m or not f:
            return None
        w = _find(rows, ceiling, "wrk") if ceiling else None
        wtext = f"{w['rate'] * per:,.0f} {m['unit']}" if w else ""
        return Outcome(_rate(m), _rate(f), m["rate"] / f["rate"], f"{m['rate'] / f['rate']:.2f}x", wtext)

    return compute


def _added_p50(scenario: str, module: str, ceiling: str):
    def compute(data: dict) -> Outcome | None:
        m, f, rows = _pair(scenario, module)(data)
        if not m or not f:
            return None
        w = _find(rows, ceiling, "wrk")
        added = m["p50_us"] - f["p50_us"]
        return Outcome(_us(m["p50_us"]), _us(f["p50_us"]), added, f"{added:+,.0f} µs",
                       f"whole stream p50 {_us(w['p50_us'])}" if w else "")

    return compute


def _cpu_growth(high: str, low: str):
    """The module's CPU per call in scenario `high` over its own in `low`."""

    def compute(data: dict) -> Outcome | None:
        h, lo = _find(_rows(data), high, "_sorvane"), _find(_rows(data), low, "_sorvane")
        if not h or not lo or not h.get("cpu_us") or not lo.get("cpu_us"):
            return None
        return Outcome(f"{_us(h['cpu_us'])} at {high.rsplit(' ', 1)[-1]}", f"{_us(lo['cpu_us'])} at "
                       f"{low.rsplit(' ', 1)[-1]}", h["cpu_us"] / lo["cpu_us"], f"{h['cpu_us'] / lo['cpu_us']:.2f}x")

    return compute


def _opened(scenario: str):
    """The connections the module opened in all, over a warm-up round and the timed rounds (each a
    burst after a pause within the idle lifetime), beside the raw client's (which opens its own
    before the warm-up)."""

    def compute(data: dict) -> Outcome | None:
        counts = data.get("opened", {}).get(scenario, {})
        m = counts.get("_sorvane")
        f = next((v for k, v in counts.items() if k.startswith("raw")), None)
        if m is None:
            return None
        return Outcome(" + ".join(map(str, m)), " + ".join(map(str, f)) if f else "", sum(m), f"{sum(m):,}")

    return compute


def _idle_ratio(data: dict) -> Outcome | None:
    idle = data.get("idle")
    if not idle:
        return None
    none, many = idle["p50_none_us"], idle["p50_open_us"]
    return Outcome(f"{_us(many)} with {idle['streams']:,} open", f"{_us(none)} with none open", many / none,
                   f"{many / none:.2f}x")


def _idle_rss(data: dict) -> Outcome | None:
    idle = data.get("idle")
    if not idle:
        return None
    per = idle["rss_per_stream_kib"]
    return Outcome(f"{per:,.1f} KiB", "", per, f"{per:,.1f} KiB")


def _startup_ratio(data: dict) -> Outcome | None:
    if "wall_ratio" not in data:
        return None
    return Outcome(f"{data['module_wall_ms']:,.1f} ms", f"{data['pass_wall_ms']:,.1f} ms", data["wall_ratio"],
                   f"{data['wall_ratio']:.2f}x")


def _fresh_ratio(data: dict) -> Outcome | None:
    """The worst pair's CPU ratio: the target holds for every fresh process, not for the median."""
    if "cpu_ratio_worst" not in data:
        return None
    kinds = data["kinds"]
    m, f = kinds["_sorvane"], kinds["raw http.client + json.loads"]
    return Outcome(f"{_us(m['cpu_us'])}, {m['faults']:.0f} faults", f"{_us(f['cpu_us'])}, {f['faults']:.0f} faults",
                   data["cpu_ratio_worst"], f"{data['cpu_ratio_worst']:.2f}x (median {data['cpu_ratio']:.2f}x)")


def _further_client(data: dict) -> Outcome | None:
    if "further_client_us" not in data:
        return None
    us = data["further_client_us"]
    return Outcome(_us(us), "", us / 1000, f"{us / 1000:.3f} ms")


TARGETS = [
    Target("requests", "blocking whole request, 1 thread, ~1 KB reply: p50", "≤ 0.6x raw http.client keep-alive",
           0.6, True, _p50_ratio("blocking, 1 thread", "wrk, 1 connection")),
    Target("requests", "blocking whole request, 1 thread: CPU per request", "≤ 0.6x raw http.client keep-alive",
           0.6, True, _cpu_ratio("blocking, 1 thread")),
    Target("requests", "blocking, 8 threads on one Client: req/s", "≥ 4x raw http.client, 8 threads",
           4.0, False, _rate_ratio("blocking, 8 threads", "_sorvane", "raw", "wrk, 64 connections")),
    Target("requests", "asyncio, concurrency 64: req/s", "≥ 1.0x raw asyncio, 64 connections",
           1.0, False, _rate_ratio("async, concurrency 64", "_sorvane", "raw", "wrk, 64 connections")),
    Target("streams", "next(): chunks/s", "≥ 0.7x raw http.client line reader + json.loads",
           0.7, False, _rate_ratio(f"{LONG}, blocking", "_sorvane", "raw", f"wrk, 1 connection, {LONG}")),
    Target("streams", "async_next(): chunks/s", "≥ 0.5x raw asyncio line reader + json.loads",
           0.5, False, _rate_ratio(f"{LONG}, async", "_sorvane", "raw", f"wrk, 1 connection, {LONG}")),
    Target("streams", "async_next(): chunks/s against openai", "≥ 10x the openai package",
           10.0, False, _rate_ratio(f"{LONG}, async", "_sorvane", "openai")),
    Target("streams", "time to first chunk, blocking: added p50", "≤ 50 µs over the raw reader",
           50.0, True, _added_p50(f"{FIRST}, blocking", "_sorvane", f"wrk, 1 connection, {FIRST}")),
    Target("streams", "time to first chunk, asyncio: added p50", "≤ 100 µs over the raw reader",
           100.0, True, _added_p50(f"{FIRST}, async", "_sorvane", f"wrk, 1 connection, {FIRST}")),
    Target("memory", "2,000 idle open streams: whole request p50", "≤ 1.2x its p50 with none open",
           1.2, True, _idle_ratio),
    Target("memory", "2,000 idle open streams: RSS per open stream", "≤ 30 KiB", 30.0, True, _idle_rss),
    Target("startup", "import + Client('{}') with SSL_CERT_FILE: wall", "≤ 1.5x python -c pass",
           1.5, True, _startup_ratio),
    Target("startup", "each further Client('{}')", "≤ 1 ms", 1.0, True, _further_client),
    Target("scale", "asyncio, concurrency 512: req/s", "≥ 0.7x raw asyncio, 512 connections",
           0.7, False, _rate_ratio("async, concurrency 512", "_sorvane", "raw")),
    Target("scale", "asyncio, concurrency 2,000: p99", "≤ 2x raw asyncio, 2,000 connections",
           2.0, True, _cpu_ratio("async, concurrency 2,000", "p99_us")),
    Target("scale", "asyncio: CPU per call at concurrency 2,000", "≤ 1.3x the module's at 64",
           1.3, True, _cpu_growth("async, concurrency 2,000", "async, concurrency 64")),
    Target("scale", "asyncio bursts 1 s apart, concurrency 512: connections opened in all", "≤ 512 (C)",
           512, True, _opened("async, concurrency 512")),
    Target("scale", "TLS, blocking whole request, 1 thread: p50", "≤ 1.0x raw http.client over ssl",
           1.0, True, _p50_ratio("TLS, blocking, 1 thread", "")),
    Target("scale", "TLS, blocking whole request, 1 thread: CPU per request", "≤ 1.0x raw http.client over ssl",
           1.0, True, _cpu_ratio("TLS, blocking, 1 thread")),
    Target("scale", "TLS, asyncio, concurrency 64: req/s", "≥ 1.0x raw asyncio over ssl, 64 connections",
           1.0, False, _rate_ratio("TLS, async, concurrency 64", "_sorvane", "raw")),
    Target("scale", "TLS, bursts of 64 2 s apart: req/s", "≥ 1.0x raw asyncio over ssl, 64 connections",
           1.0, False, _rate_ratio("TLS, bursts of 64 2 s apart", "_sorvane", "raw")),
    Target("scale", "TLS, bursts of 64 2 s apart: handshakes in all", "≤ 64 (C)",
           64, True, _opened("TLS, bursts of 64 2 s apart")),
    Target("requests", "200 KB reply, 1 thread: p50 (text out)", "≤ 1.0x raw http.client + json.loads",
           1.0, True, _p50_ratio(BIG, "wrk, 1 connection, 200 KB reply")),
    Target("fresh", "200 KB reply in fresh processes: CPU per call, worst pair", "≤ 0.8x raw http.client + json.loads",
           0.8, True, _fresh_ratio),
]


def _plain(section) -> dict:
    """A results section as saved in the JSON file, from a list of rows or a dict."""
    if isinstance(section, dict):
        return section
    return {"rows": [asdict(r) if is_dataclass(r) else r for r in section]}


def lines(results: dict, sections: list[str] | None = None) -> list[str]:
    """The Markdown table of the targets whose sections are in `results`."""
    out = ["| target | goal | _sorvane | floor | ratio or amount | met | wrk ceiling |",
           "|---|---|---:|---:|---:|---|---|"]
    for t in TARGETS:
        if sections is not None and t.section not in sections:
            continue
        if t.section not in results:
            out.append(f"| {t.name} | {t.goal} | | | | not run | |")
            continue
        o = t.compute(_plain(results[t.section]))
        if o is None:
            out.append(f"| {t.name} | {t.goal} | | | | no result | |")
            continue
        out.append(f"| {t.name} | {t.goal} | {o.module} | {o.floor} | {o.shown} | "
                   f"{'yes' if t.met(o) else '**no**'} | {o.ceiling} |")
    return out


def print_for(section: str, data) -> None:
    """Prints the targets of one section, for the benchmark that just ran it."""
    print(f"\nTargets ({section}):\n")
    print("\n".join(lines({section: _plain(data)}, [section])))
    print(flush=True)
